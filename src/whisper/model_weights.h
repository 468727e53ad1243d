#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "whisper/kernels.h"
#include "whisper/model_config.h"
#include "whisper/safetensors.h"

namespace qm::whisper {

// A linear layer y = x·Wᵀ + b, W [out × in]. In int8 mode `quantized` holds W per output
// channel and the float view is not read.
struct LinearWeights {
    int in = 0;
    int out = 0;
    const float* weight = nullptr;
    const float* bias = nullptr;  // null when the layer has none
    QuantizedMatrix quantized;
};

struct NormWeights {
    const float* gamma = nullptr;
    const float* beta = nullptr;
};

struct AttentionWeights {
    LinearWeights q, k, v, out;
};

struct EncoderLayerWeights {
    NormWeights attention_norm;
    AttentionWeights attention;
    NormWeights mlp_norm;
    LinearWeights fc1, fc2;
};

struct DecoderLayerWeights {
    NormWeights self_norm;
    AttentionWeights self_attention;
    NormWeights cross_norm;
    AttentionWeights cross_attention;
    NormWeights mlp_norm;
    LinearWeights fc1, fc2;
};

// Every tensor of the model, checked against the config: views into the memory-mapped file
// where it holds float32, converted copies otherwise.
struct ModelWeights {
    ModelConfig config;
    bool int8 = false;

    // The convolutions as matrices over three consecutive time steps: [d_model × 3·channels],
    // column (tap · channels + channel), so that a row of time-major input is a GEMM row.
    std::vector<float> conv1, conv2;
    const float* conv1_bias = nullptr;
    const float* conv2_bias = nullptr;
    const float* encoder_positions = nullptr;  // [max_source_positions × d_model]
    std::vector<EncoderLayerWeights> encoder_layers;
    NormWeights encoder_norm;

    const float* token_embedding = nullptr;     // [vocab × d_model]
    const float* decoder_positions = nullptr;   // [max_target_positions × d_model]
    std::vector<DecoderLayerWeights> decoder_layers;
    NormWeights decoder_norm;
    LinearWeights output;  // tied to the token embedding

    std::shared_ptr<const SafetensorsFile> file;
    std::deque<std::vector<float>> converted;  // backs the views of tensors not stored as F32
};

// Throws ModelError naming the tensor that is missing, has the wrong shape or dtype.
// `int8` quantises every linear layer but the first encoder layer's, and the output
// projection (with `threads` threads).
std::unique_ptr<ModelWeights> load_model_weights(std::shared_ptr<const SafetensorsFile> file,
                                                 const ModelConfig& config, bool int8, int threads);

}  // namespace qm::whisper
