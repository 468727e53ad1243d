/*
 * Sends a layer to the int8 kernel if its quantised matrix holds values, otherwise to the float
 * kernel, which needs no scratch.
 */
#include "whisper/linear.h"

namespace qm::whisper {

void linear(int threads, const float* x, int ldx, int m, const LinearWeights& layer, float* y,
            int ldy, Int8Scratch& scratch) {
    if (!layer.quantized.empty()) {
        gemm_nt_int8(threads, x, ldx, layer.quantized, m, layer.bias, y, ldy, scratch);
    } else {
        gemm_nt(threads, x, ldx, layer.weight, m, layer.out, layer.in, layer.bias, y, ldy);
    }
}

}  // namespace qm::whisper
