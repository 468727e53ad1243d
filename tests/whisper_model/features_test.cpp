// Log-mel features against the definition computed the slow way: a direct DFT of each
// reflected, Hann-windowed frame in double precision, and mel filters from the formula.
#include "whisper/features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "support/files.h"
#include "whisper_files.h"

namespace qm::whisper {
namespace {

// The sizes depend on each other: 30 s * 16000 = 480000 samples, and 480000 / 160 = 3000 frames.
// Changing one means changing the others.
ModelConfig window_config(int mels) {
    ModelConfig c;
    c.num_mel_bins = mels;
    c.n_fft = 400;
    c.hop_length = 160;
    c.sampling_rate = 16000;
    c.chunk_length = 30;
    c.n_samples = 480000;
    c.n_frames = 3000;
    return c;
}

// Returns one row per mel band with the value for frame t at m * frames + t. The peak that sets
// the floor is taken over the computed frames only, so a partial run equals the full window's
// start only when the loudest frame lies inside it.
std::vector<float> slow_log_mel(const std::vector<float>& samples, const ModelConfig& c, int frames) {
    const int n = c.n_fft, bins = n / 2 + 1, half = n / 2;
    std::vector<double> signal(c.n_samples, 0.0);
    for (std::size_t i = 0; i < std::min(samples.size(), signal.size()); ++i) signal[i] = samples[i];
    // The edge sample itself is not repeated: -1 maps to 1, and 480000 maps to 2 * 479999 - 480000
    // = 479998. Frame 0 is centred on sample 0 and so reaches back to index -200.
    auto at = [&](long i) {  // reflect at both ends
        if (i < 0) i = -i;
        if (i >= c.n_samples) i = 2L * (c.n_samples - 1) - i;
        return signal[i];
    };
    const std::vector<float> filters = mel_filter_bank(c.num_mel_bins, n, c.sampling_rate);
    std::vector<double> mel(static_cast<std::size_t>(c.num_mel_bins) * frames);
    std::vector<double> power(bins);
    double top = -1e9;
    for (int t = 0; t < frames; ++t) {
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < n; ++j) {
                // The Hann window divides by n, not n - 1, which makes it the periodic form. Using
                // the symmetric one would shift every value slightly.
                const double x = at(static_cast<long>(t) * c.hop_length + j - half) *
                                 (0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / n));
                re += x * std::cos(2 * std::numbers::pi * k * j / n);
                im -= x * std::sin(2 * std::numbers::pi * k * j / n);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < c.num_mel_bins; ++m) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += filters[m * bins + k] * power[k];
            double& v = mel[static_cast<std::size_t>(m) * frames + t];
            // The clamp keeps the logarithm finite for empty bands: zero energy gives log10(1e-10)
            // = -10.
            v = std::log10(std::max(e, 1e-10));
            top = std::max(top, v);
        }
    }
    std::vector<float> out(mel.size());
    // Values more than 8 below the peak are raised to that floor before scaling. With a peak of 0
    // the floor is -8, which comes out as (-8 + 4) / 4 = -1.
    for (std::size_t i = 0; i < mel.size(); ++i) out[i] = static_cast<float>((std::max(mel[i], top - 8.0) + 4.0) / 4.0);
    return out;
}

TEST(WhisperFeatures, MatchTheDefinitionComputedWithADirectTransform) {
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // A tone sweep under noise, then silence: both the floor and the reflected start matter.
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = (i < 12000 ? 0.4f * static_cast<float>(std::sin(0.00002 * i * i)) : 0.0f) + (i < 12000 ? noise(random) : 0.0f);
    }
    for (const int mels : {80, 128}) {
        SCOPED_TRACE(mels);
        const ModelConfig c = window_config(mels);
        const FeatureExtractor features(c);
        // 120 frames of 160 samples cover 19200 samples, past the 16000 given, so the zero padding
        // is compared too.
        const int frames = 120;  // the first 1.2 s, where all of it happens
        const std::vector<float> got = features.compute(samples, 2, frames);
        const std::vector<float> want = slow_log_mel(samples, c, frames);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(WhisperFeatures, TheWindowIsPaddedOrCutToThirtySeconds) {
    const ModelConfig c = window_config(80);
    const FeatureExtractor features(c);
    std::vector<float> long_audio(40 * 16000);
    for (std::size_t i = 0; i < long_audio.size(); ++i) long_audio[i] = 0.3f * static_cast<float>(std::sin(0.01 * i));
    const std::vector<float> cut(long_audio.begin(), long_audio.begin() + c.n_samples);
    const auto full = features.compute(long_audio, 2);
    EXPECT_EQ(full.size(), 80u * 3000);
    // Both calls use two threads, which allows exact equality. The last frame is centred on 479840
    // and reaches sample 480039, so it has to reflect at the window's end instead of reading on
    // into the longer audio.
    EXPECT_EQ(full, features.compute(cut, 2)) << "samples past the window are ignored";
    // Another thread count splits the filter product elsewhere: the last bits may differ.
    const auto one_thread = features.compute(cut, 1);
    for (std::size_t i = 0; i < full.size(); ++i) ASSERT_NEAR(one_thread[i], full[i], 1e-5f) << i;
    const auto silence = features.compute({}, 2);
    // Silence has its peak at -10, so the floor of -18 never applies and each value is (-10 + 4) /
    // 4 = -1.5.
    for (const float v : silence) ASSERT_EQ(v, (-10.0f + 4.0f) / 4.0f);
}

TEST(WhisperFeatures, MelFiltersEqualThoseTheModelShipsWith) {
    const auto folder = test::whisper_tiny_folder();
    if (folder.empty()) GTEST_SKIP() << "openai/whisper-tiny could not be fetched";
    const auto pre = nlohmann::json::parse(test::read_all(folder / "preprocessor_config.json"));
    if (!pre.contains("mel_filters")) GTEST_SKIP() << "this preprocessor config carries no filters";
    const auto shipped = pre["mel_filters"].get<std::vector<std::vector<double>>>();
    // 400 / 2 + 1 = 201 frequency bins per band, stored flat, so band m starts at m * 201.
    const std::vector<float> ours = mel_filter_bank(80, 400, 16000);
    ASSERT_EQ(shipped.size(), 80u);
    for (std::size_t m = 0; m < shipped.size(); ++m) {
        ASSERT_EQ(shipped[m].size(), 201u);
        for (std::size_t k = 0; k < 201; ++k) ASSERT_NEAR(ours[m * 201 + k], shipped[m][k], 1e-7) << m << "," << k;
    }
}

}  // namespace
}  // namespace qm::whisper
