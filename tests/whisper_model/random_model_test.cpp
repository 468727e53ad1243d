// A complete model with random weights and tiny sizes, written as real model files: the
// loader's checks, the encoder against a plain implementation from the scalar kernels, and
// the decoder's cache (batching, reordering, kept positions) against fresh runs.
#include "whisper/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/temp_home.h"
#include "whisper/decoder.h"
#include "whisper/kernels_scalar.h"
#include "whisper/model_error.h"
#include "whisper_files.h"

namespace qm::whisper {
namespace {

namespace fs = std::filesystem;

// One row per mel bin, each holding all frames, which is the layout the first convolution below
// reads.
std::vector<float> random_mel(int bins, int frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
    std::vector<float> mel(static_cast<std::size_t>(bins) * frames);
    for (float& v : mel) v = dist(random);
    return mel;
}

// Runs over the length of a, so b must hold at least as many values.
double max_difference(std::span<const float> a, std::span<const float> b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

// The encoder written plainly from the scalar kernels and the tensors as PyTorch lays them.
std::vector<float> plain_encoder(const test::TinyRandomModel& m, const std::vector<float>& mel, int frames) {
    // Returns frames / 2 rows of d_model values. Sizes come from the config and weights are looked
    // up by tensor name, so nothing is shared with the loader or the fast kernels under test.
    const int d = m.config["d_model"], bins = m.config["num_mel_bins"], heads = m.config["encoder_attention_heads"];
    const int ffn = m.config["encoder_ffn_dim"], layers = m.config["encoder_layers"];
    auto t = [&](const std::string& name) { return m.tensors.at(name).values.data(); };
    // Convolution of width 3 with one zero of padding on each side, followed by GELU. It reads
    // channel by channel but writes time by time, because the scalar kernels expect one row per
    // position.
    auto conv = [&](const float* in, int channels, int length, int stride, const std::string& p) {
        // With stride 1, 20 frames give (20 + 2 - 3) / 1 + 1 = 20; with stride 2 they give 19 / 2
        // + 1 = 10, the integer division rounding down.
        const int out_len = (length + 2 - 3) / stride + 1;
        std::vector<float> out(static_cast<std::size_t>(out_len) * d);  // time-major
        const float* w = t(p + ".weight");
        for (int o = 0; o < out_len; ++o) {
            for (int c = 0; c < d; ++c) {
                double s = t(p + ".bias")[c];
                for (int i = 0; i < channels; ++i) {
                    for (int tap = 0; tap < 3; ++tap) {
                        const int time = o * stride + tap - 1;
                        // Taps that fall outside the input are skipped, which equals padding with
                        // zeros. Weights are laid out as output channel, input channel, tap.
                        if (time >= 0 && time < length) s += double(w[(c * channels + i) * 3 + tap]) * in[i * length + time];
                    }
                }
                out[o * d + c] = static_cast<float>(s);
            }
        }
        scalar::bias_gelu(out.data(), d, out_len, d, nullptr);
        return out;
    };
    std::vector<float> h1 = conv(mel.data(), bins, frames, 1, "model.encoder.conv1");
    std::vector<float> h1_channel_major(h1.size());
    // The second convolution reads channel by channel again, so the first one's output is
    // transposed.
    for (int time = 0; time < frames; ++time) {
        for (int c = 0; c < d; ++c) h1_channel_major[c * frames + time] = h1[time * d + c];
    }
    std::vector<float> x = conv(h1_channel_major.data(), d, frames, 2, "model.encoder.conv2");
    const int n = frames / 2;
    // A short window uses only the first n rows of the position table.
    for (int i = 0; i < n * d; ++i) x[i] += t("model.encoder.embed_positions.weight")[i];
    std::vector<float> h(n * d), q(n * d), k(n * d), v(n * d), a(n * d), p(n * d), f(n * ffn);
    for (int l = 0; l < layers; ++l) {
        const std::string pre = "model.encoder.layers." + std::to_string(l) + ".";
        // The bias tensor is looked up only when wanted. The lookup throws for an unknown name, so
        // the key projection, which Whisper gives no bias, has to pass false.
        auto lin = [&](const std::string& name, const float* in, int in_dim, int out_dim, float* out, bool bias = true) {
            scalar::gemm_nt(in, in_dim, t(pre + name + ".weight"), n, out_dim, in_dim, bias ? t(pre + name + ".bias") : nullptr,
                            out, out_dim);
        };
        // Each block normalises into h and leaves x as it was, so that the block's result can be
        // added back to the unnormalised values.
        scalar::layer_norm(x.data(), d, n, d, t(pre + "self_attn_layer_norm.weight"), t(pre + "self_attn_layer_norm.bias"), h.data(), d);
        lin("self_attn.q_proj", h.data(), d, d, q.data());
        lin("self_attn.k_proj", h.data(), d, d, k.data(), false);
        lin("self_attn.v_proj", h.data(), d, d, v.data());
        scalar::attention(q.data(), d, k.data(), d, v.data(), d, a.data(), d, n, n, heads, d / heads,
                          1.0f / std::sqrt(float(d / heads)), -1);
        lin("self_attn.out_proj", a.data(), d, d, p.data());
        for (int i = 0; i < n * d; ++i) x[i] += p[i];
        scalar::layer_norm(x.data(), d, n, d, t(pre + "final_layer_norm.weight"), t(pre + "final_layer_norm.bias"), h.data(), d);
        lin("fc1", h.data(), d, ffn, f.data());
        // No bias here: the linear layer has already added it.
        scalar::bias_gelu(f.data(), ffn, n, ffn, nullptr);
        lin("fc2", f.data(), ffn, d, p.data());
        for (int i = 0; i < n * d; ++i) x[i] += p[i];
    }
    std::vector<float> out(n * d);
    scalar::layer_norm(x.data(), d, n, d, t("model.encoder.layer_norm.weight"), t("model.encoder.layer_norm.bias"), out.data(), d);
    return out;
}

// Tests write the model to disk and load it from there, so loading is covered too. Those that
// alter the model work on a copy of model_, and pass a folder name of their own to keep it apart
// from the others.
class RandomModel : public ::testing::Test {
protected:
    fs::path write(const test::TinyRandomModel& m, const std::string& name = "model") {
        const fs::path folder = home_.path() / name;
        m.write(folder);
        return folder;
    }
    test::TempHome home_;
    test::TinyRandomModel model_ = test::tiny_random_model();
};

TEST_F(RandomModel, EncoderMatchesAPlainImplementationOnFullAndShortWindows) {
    const auto model = WhisperModel::load(write(model_), "float32", 2);
    for (const int frames : {20, 8}) {
        SCOPED_TRACE(frames);
        const auto mel = random_mel(8, frames, 5);
        const AudioContext context = model->encode(mel, frames);
        ASSERT_EQ(context.positions, frames / 2);
        EXPECT_LT(max_difference(context.states, plain_encoder(model_, mel, frames)), 1e-4);
    }
    // The limit is 20 frames, and an odd count cannot be halved by the second convolution's
    // stride. The last call claims 20 frames but brings 8 * 19 = 152 values instead of 160.
    EXPECT_THROW(model->encode(random_mel(8, 7, 1), 7), ModelError) << "odd frames";
    EXPECT_THROW(model->encode(random_mel(8, 22, 1), 22), ModelError) << "more than the window";
    EXPECT_THROW(model->encode(random_mel(8, 19, 1), 20), ModelError) << "too few values";
}

// Tokens of a hypothesis after each step, kept by the test as a beam search would.
TEST_F(RandomModel, BatchedStepsWithReorderingEqualAFreshRunOfEachHypothesis) {
    for (const char* type : {"float32", "int8"}) {
        SCOPED_TRACE(type);
        const auto model = WhisperModel::load(write(model_), type, 2);
        const AudioContext context = model->encode(random_mel(8, 20, 9));
        const auto decoder = model->decoder(context);
        // One decoder runs all beams with its cache; the other starts over for each hypothesis and
        // so never reorders anything. Both read the same encoded audio.
        const auto fresh = model->decoder(context);
        const std::vector<int> prefix = {3, 17, 5};
        const int beams = 4;
        decoder->begin(prefix, beams);
        std::vector<std::vector<int>> held(beams, prefix);
        // Duplicates, swaps and a beam that keeps itself; then the cache must hold each
        // hypothesis' own history.
        const std::vector<std::vector<int>> sources = {{0, 0, 0, 0}, {1, 0, 3, 3}, {2, 2, 1, 0}, {3, 2, 1, 0}, {0, 1, 2, 3}};
        for (std::size_t s = 0; s < sources.size(); ++s) {
            std::vector<int> tokens(beams);
            std::vector<std::vector<int>> next(beams);
            for (int b = 0; b < beams; ++b) {
                // In the first two steps these are 0, 11, 22, 33 and then 7, 18, 29, 0. The tokens
                // within a step differ, so beams copied from one source part again at once and a
                // mixed-up cache becomes visible.
                tokens[b] = static_cast<int>((7 * s + 11 * b) % 40);
                // Copies from the histories before this step, which is why held is replaced only
                // after all beams are done. In step 1 beam 0 follows beam 1 and then holds 3, 17,
                // 5, 11, 7.
                next[b] = held[sources[s][b]];
                next[b].push_back(tokens[b]);
            }
            decoder->step(sources[s], tokens);
            held = next;
            for (int b = 0; b < beams; ++b) {
                fresh->begin(held[b], 1);
                EXPECT_LT(max_difference(decoder->logits(b), fresh->logits(0)), 1e-4) << "step " << s << " beam " << b;
            }
        }
    }
}

TEST_F(RandomModel, KeptPositionLogitsAreThoseOfTheShorterPrefix) {
    const auto model = WhisperModel::load(write(model_), "float32", 1);
    const auto decoder = model->decoder(model->encode(random_mel(8, 20, 2)));
    const std::vector<int> prefix = {1, 2, 3, 4, 5};
    // Keeps the logits at prefix index 1, which depend on the tokens 1 and 2 only, since the
    // decoder cannot look ahead. They must therefore equal the final logits of a two-token prefix.
    decoder->begin(prefix, 2, 1);
    // Copied because the spans point into the decoder, which the next begin reuses.
    const std::vector<float> kept(decoder->position_logits().begin(), decoder->position_logits().end());
    const std::vector<float> last(decoder->logits(1).begin(), decoder->logits(1).end());
    decoder->begin(std::span(prefix).first(2), 1);
    EXPECT_LT(max_difference(kept, decoder->logits(0)), 1e-5);
    decoder->begin(prefix, 1);
    EXPECT_LT(max_difference(last, decoder->logits(0)), 1e-5);
}

TEST_F(RandomModel, DecoderRefusesWhatItCannotRun) {
    const auto model = WhisperModel::load(write(model_), "int8", 1);
    const auto decoder = model->decoder(model->encode(random_mel(8, 20, 3)));
    // The vocabulary has 40 tokens, 0 to 39, so 40 is the first invalid id.
    const int zero = 0, one = 1, outside = 40;
    EXPECT_THROW(decoder->step({&zero, 1}, {&one, 1}), ModelError) << "step before begin";
    EXPECT_THROW(decoder->begin({}, 1), ModelError) << "empty prefix";
    EXPECT_THROW(decoder->begin(std::vector<int>(12, 1), 1), ModelError) << "prefix as long as the limit";
    EXPECT_THROW(decoder->begin(std::vector<int>{1, outside}, 1), ModelError) << "token outside";
    EXPECT_THROW(decoder->begin(std::vector<int>{1}, 0), ModelError) << "no beams";
    decoder->begin(std::vector<int>{1, 2}, 2);
    const std::vector<int> two = {0, 1};
    EXPECT_THROW(decoder->step({&zero, 1}, {&one, 1}), ModelError) << "one token for two beams";
    EXPECT_THROW(decoder->step(std::vector<int>{0, 2}, two), ModelError) << "source outside";
    EXPECT_THROW(decoder->step(two, std::vector<int>{0, -1}), ModelError) << "negative token";
    EXPECT_THROW(decoder->logits(2), ModelError);
    // The prefix took two of the 12 positions, so ten steps fit. They succeed only if the refused
    // calls above used up no position.
    for (int i = 2; i < decoder->max_length(); ++i) decoder->step(two, two);
    EXPECT_THROW(decoder->step(two, two), ModelError) << "past max_length";
    // The refused step leaves the last valid logits readable.
    EXPECT_EQ(decoder->logits(1).size(), 40u);
}

TEST_F(RandomModel, AMissingMisshapenOrNonFloatTensorNamesItself) {
    struct Case {
        const char* what;
        std::function<void(test::TinyRandomModel&)> change;
        std::string expected;
    };
    // Each expected text is a part of the message and has to name the tensor. The swapped fc1
    // shape still describes 512 values, so counting elements would not catch it.
    const Case cases[] = {
        {"missing", [](auto& m) { m.tensors.erase("model.decoder.layers.1.encoder_attn.v_proj.weight"); },
         "model.decoder.layers.1.encoder_attn.v_proj.weight is missing"},
        {"misshapen", [](auto& m) { m.tensors["model.encoder.layers.0.fc1.weight"].shape = {16, 32}; },
         "model.encoder.layers.0.fc1.weight has shape [16, 32], the config needs [32, 16]"},
        {"a conv of the wrong width", [](auto& m) { m.tensors["model.encoder.conv1.weight"].shape = {16, 3, 8}; },
         "model.encoder.conv1.weight has shape [16, 3, 8]"},
        {"fewer positions than the config", [](auto& m) { m.config["max_target_positions"] = 13; },
         "model.decoder.embed_positions.weight has shape [12, 16], the config needs [13, 16]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one change from carrying over into the next.
        test::TinyRandomModel changed = model_;
        c.change(changed);
        try {
            WhisperModel::load(write(changed, "changed"), "float32", 1);
            // Reached only when loading succeeds. The try block is needed because the message is
            // checked, not just the exception type.
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(WhisperModel::load(write(model_), "bfloat8", 1), ModelError);
    EXPECT_THROW(WhisperModel::load(home_.path() / "nothing here", "int8", 1), ModelError);
}

TEST_F(RandomModel, HalfAndBfloat16WeightsComputeWhatFloat32Does) {
    // The random values are multiples of 1/64 near 1: exact in every one of the three types.
    const auto f32 = WhisperModel::load(write(model_, "f32"), "float32", 1);
    const auto mel = random_mel(8, 20, 4);
    const AudioContext want = f32->encode(mel);
    // BF16 is the tightest with 8 significant bits: 1 + 1/64 = 65/64 needs 7 of them, so nothing
    // is rounded.
    for (const char* dtype : {"F16", "BF16"}) {
        SCOPED_TRACE(dtype);
        test::TinyRandomModel converted = model_;
        for (auto& [name, t] : converted.tensors) t.dtype = dtype;
        const auto model = WhisperModel::load(write(converted, dtype), "float32", 1);
        // Exact equality is fair here: the weights are the same numbers, and both models compute
        // in float32 on one thread.
        EXPECT_EQ(model->encode(mel).states, want.states);
    }
}

}  // namespace
}  // namespace qm::whisper
