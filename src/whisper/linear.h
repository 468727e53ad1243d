#pragma once

#include "whisper/kernels.h"
#include "whisper/model_weights.h"

namespace qm::whisper {

// y[m × out] = x[m × in]·Wᵀ + b, in int8 when the layer was quantised.
void linear(int threads, const float* x, int ldx, int m, const LinearWeights& layer, float* y,
            int ldy, Int8Scratch& scratch);

}  // namespace qm::whisper
