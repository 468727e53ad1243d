#pragma once

#include <span>
#include <vector>

#include "whisper/model_weights.h"

namespace qm::whisper {

// The encoder's output for one audio window, which every decoder of that window reads.
struct AudioContext {
    int positions = 0;          // frames / 2
    int width = 0;              // d_model
    std::vector<float> states;  // [positions × width]
};

// Runs the encoder over log-mel features [num_mel_bins × frames] (the FeatureExtractor's
// layout). `frames` is even and at most the window's; fewer frames give a shorter context.
// Throws ModelError for a size that does not fit.
AudioContext run_encoder(const ModelWeights& weights, std::span<const float> mel, int frames,
                         int threads);

}  // namespace qm::whisper
