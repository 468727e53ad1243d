/*
 * Turns log-mel features into one state row per two frames: two convolutions, the second halving
 * the time axis, then a stack of transformer layers and a final norm. Within the layers x is the
 * running sum: each sub-block normalises it into a separate buffer, transforms that and adds the
 * outcome back. The work buffers are allocated once before the layers and overwritten by each of
 * them, so nothing but x carries over from one layer to the next.
 */
#include "whisper/encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "whisper/kernels.h"
#include "whisper/linear.h"
#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

// The stride-2 convolution makes one position of two frames, so the count must be even.
// run_encoder() indexes mel without bounds checks and relies on the size test here: 80 bins and
// 3000 frames need exactly 240000 values.
void check_input(const ModelConfig& c, std::span<const float> mel, int frames) {
    if (frames < 2 || frames % 2 != 0 || frames > c.n_frames) {
        throw ModelError("encoder: " + std::to_string(frames) + " frames; the window takes an even count up to " +
                         std::to_string(c.n_frames));
    }
    if (mel.size() != static_cast<std::size_t>(c.num_mel_bins) * frames) {
        throw ModelError("encoder: " + std::to_string(mel.size()) + " feature values for " +
                         std::to_string(frames) + " frames of " + std::to_string(c.num_mel_bins) + " bins");
    }
}

// A convolution of kernel 3 over time-major input with a zero row on either side: output
// row p sums, over the taps, input row (stride · p + tap) times that tap's weights. One GEMM
// per tap (a BLAS row stride cannot be shorter than the row, so the taps cannot be one).
void convolve(int threads, const float* input, int channels, int stride, const float* weights,
              int outputs, int d, float* y) {
    // Each output's weights hold the three taps one after another, `channels` values each. Tap 0
    // overwrites y and the other two add to it, so y needs no clearing.
    for (int tap = 0; tap < 3; ++tap) {
        gemm_nt_strided(threads, input + static_cast<std::size_t>(tap) * channels, stride * channels,
                        weights + static_cast<std::size_t>(tap) * channels, 3 * channels, outputs, d,
                        channels, tap == 0 ? 0.0f : 1.0f, y, d);
    }
}

}  // namespace

AudioContext run_encoder(const ModelWeights& w, std::span<const float> mel, int frames, int threads) {
    const ModelConfig& c = w.config;
    check_input(c, mel, frames);
    const int d = c.d_model;
    const int n_mels = c.num_mel_bins;
    const int positions = frames / 2;
    const int ffn = c.encoder_ffn;
    const std::size_t pd = static_cast<std::size_t>(positions) * d;

    // Time-major input with a zero frame on either side: each convolution output row is then
    // one GEMM row spanning three consecutive input rows.
    std::vector<float> input(static_cast<std::size_t>(frames + 2) * n_mels, 0.0f);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int m = 0; m < n_mels; ++m) {
        for (int t = 0; t < frames; ++t) {
            // Features arrive bin by bin and are stored frame by frame, one row down to leave the
            // zero row: with 80 bins, bin 2 of frame 0 lands at index 82.
            input[static_cast<std::size_t>(t + 1) * n_mels + m] = mel[static_cast<std::size_t>(m) * frames + t];
        }
    }
    // The first and last rows stay zero because the convolution writes from row 1 on; they are the
    // padding for the second convolution.
    std::vector<float> conv1(static_cast<std::size_t>(frames + 2) * d, 0.0f);
    convolve(threads, input.data(), n_mels, 1, w.conv1.data(), frames, d, conv1.data() + d);
    bias_gelu(threads, conv1.data() + d, d, frames, d, w.conv1_bias);

    AudioContext out;
    out.positions = positions;
    out.width = d;
    std::vector<float> x(pd);
    // Row p reads padded rows 2p to 2p + 2, so 3000 frames give 1500 rows, the last of them from
    // rows 2998 to 3000.
    convolve(threads, conv1.data(), d, 2, w.conv2.data(), positions, d, x.data());
    bias_gelu(threads, x.data(), d, positions, d, w.conv2_bias);
    add_to(threads, x.data(), w.encoder_positions, pd);
    conv1 = {};
    input = {};

    std::vector<float> norm(pd), q(pd), k(pd), v(pd), attended(pd), projected(pd);
    std::vector<float> hidden(static_cast<std::size_t>(positions) * ffn);
    Int8Scratch scratch;
    scratch.reserve(positions, std::max(d, ffn), std::max(d, ffn));
    AttentionScratch attention_scratch;
    const int head_dim = c.encoder_head_dim();
    // Keeps the attention scores from growing with the head width; a width of 64 gives a factor of
    // 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    for (const EncoderLayerWeights& l : w.encoder_layers) {
        layer_norm(threads, x.data(), d, positions, d, l.attention_norm.gamma, l.attention_norm.beta,
                   norm.data(), d);
        linear(threads, norm.data(), d, positions, l.attention.q, q.data(), d, scratch);
        linear(threads, norm.data(), d, positions, l.attention.k, k.data(), d, scratch);
        linear(threads, norm.data(), d, positions, l.attention.v, v.data(), d, scratch);
        attention(threads, q.data(), d, k.data(), d, v.data(), d, attended.data(), d, positions,
                  positions, c.encoder_heads, head_dim, scale, -1, attention_scratch);
        linear(threads, attended.data(), d, positions, l.attention.out, projected.data(), d, scratch);
        add_to(threads, x.data(), projected.data(), pd);

        layer_norm(threads, x.data(), d, positions, d, l.mlp_norm.gamma, l.mlp_norm.beta, norm.data(), d);
        linear(threads, norm.data(), d, positions, l.fc1, hidden.data(), ffn, scratch);
        bias_gelu(threads, hidden.data(), ffn, positions, ffn, nullptr);
        linear(threads, hidden.data(), ffn, positions, l.fc2, projected.data(), d, scratch);
        add_to(threads, x.data(), projected.data(), pd);
    }
    out.states.resize(pd);
    layer_norm(threads, x.data(), d, positions, d, w.encoder_norm.gamma, w.encoder_norm.beta,
               out.states.data(), d);
    return out;
}

}  // namespace qm::whisper
