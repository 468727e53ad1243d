#include "whisper/encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "whisper/kernels.h"
#include "whisper/linear.h"
#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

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

// Rows of `width` floats starting every `stride` floats of x, copied side by side. The
// convolutions' rows overlap in the input (stride < width), and BLAS refuses a row stride
// shorter than a row: it reports an illegal argument and computes nothing.
std::vector<float> unfold(const float* x, int rows, int stride, int width, int threads) {
    std::vector<float> out(static_cast<std::size_t>(rows) * width);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int r = 0; r < rows; ++r) {
        std::copy_n(x + static_cast<std::size_t>(r) * stride, width, out.data() + static_cast<std::size_t>(r) * width);
    }
    return out;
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
            input[static_cast<std::size_t>(t + 1) * n_mels + m] = mel[static_cast<std::size_t>(m) * frames + t];
        }
    }
    std::vector<float> conv1(static_cast<std::size_t>(frames + 2) * d, 0.0f);
    {
        const auto taps = unfold(input.data(), frames, n_mels, 3 * n_mels, threads);
        gemm_nt(threads, taps.data(), 3 * n_mels, w.conv1.data(), frames, d, 3 * n_mels, w.conv1_bias,
                conv1.data() + d, d);
    }
    bias_gelu(threads, conv1.data() + d, d, frames, d, nullptr);

    AudioContext out;
    out.positions = positions;
    out.width = d;
    std::vector<float> x(pd);
    // Stride 2: output p reads padded rows 2p … 2p + 2.
    {
        const auto taps = unfold(conv1.data(), positions, 2 * d, 3 * d, threads);
        gemm_nt(threads, taps.data(), 3 * d, w.conv2.data(), positions, d, 3 * d, w.conv2_bias, x.data(), d);
    }
    bias_gelu(threads, x.data(), d, positions, d, nullptr);
    add_to(threads, x.data(), w.encoder_positions, pd);
    conv1 = {};
    input = {};

    std::vector<float> norm(pd), q(pd), k(pd), v(pd), attended(pd), projected(pd);
    std::vector<float> hidden(static_cast<std::size_t>(positions) * ffn);
    Int8Scratch scratch;
    scratch.reserve(positions, std::max(d, ffn), std::max(d, ffn));
    AttentionScratch attention_scratch;
    const int head_dim = c.encoder_head_dim();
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
