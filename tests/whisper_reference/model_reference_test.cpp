// Features and encoder of openai/whisper-tiny against the reference on the same clips.
#include "speech_suite.h"

#include "whisper/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

namespace qm::test {
namespace {

using namespace qm::whisper;

struct Difference {
    double max_abs = 0;
    std::size_t row = 0, col = 0;  // where it is largest
    double rms_relative = 0;       // ‖ours − reference‖₂ / ‖reference‖₂
    double reference_max = 0;      // max |reference|

    std::string describe(const std::vector<float>& ours, const ReferenceTensor& reference) const {
        std::ostringstream out;
        out << "max |diff| " << max_abs << " at [" << row << "][" << col << "] (ours "
            << ours[row * reference.cols + col] << ", reference " << reference.at(row, col)
            << "), relative RMS " << rms_relative << ", reference max " << reference_max;
        return out.str();
    }
};

Difference compare(const std::vector<float>& ours, const ReferenceTensor& reference) {
    Difference d;
    double diff2 = 0, ref2 = 0;
    for (std::size_t i = 0; i < reference.values.size(); ++i) {
        const double r = reference.values[i];
        const double e = std::abs(static_cast<double>(ours[i]) - r);
        if (!(e <= d.max_abs)) {  // NaN lands here too and stays the worst
            d.max_abs = std::isnan(e) ? INFINITY : e;
            d.row = i / reference.cols;
            d.col = i % reference.cols;
        }
        diff2 += e * e;
        ref2 += r * r;
        d.reference_max = std::max(d.reference_max, std::abs(r));
    }
    d.rms_relative = ref2 > 0 ? std::sqrt(diff2 / ref2) : std::sqrt(diff2);
    return d;
}

class ModelAgainstReference : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(suite_ = &speech_suite());
        model_ = WhisperModel::load(suite_->model_dir, "float32", 2);
    }

    const SpeechSuite* suite_ = nullptr;
    std::shared_ptr<const WhisperModel> model_;
};

// Log-mel values lie within about [-1.5, 1.5]; both sides compute the STFT in floating
// point of their own (numpy in double precision, ours in single), so 1e-4 leaves room for
// float32 rounding and none for a wrong window, filter, padding or floor.
TEST_F(ModelAgainstReference, FeaturesAreWithin1e4OfTheReferenceOnEveryClip) {
    double worst = 0;
    for (const auto& clip : suite_->clips) {
        const auto& reference = suite_->of(clip).features;
        const auto ours = model_->log_mel(read_wav_16k(clip.wav));
        ASSERT_EQ(ours.size(), reference.values.size()) << clip.name;
        const auto d = compare(ours, reference);
        worst = std::max(worst, d.max_abs);
        EXPECT_LE(d.max_abs, 1e-4) << clip.name << ": " << d.describe(ours, reference);
    }
    std::printf("features: largest |diff| over the clips %.3g\n", worst);
}

// The encoder is fed the reference's own features, so that only the encoder is measured.
// Tolerance, for float32: torch's float32 encoder differs from the same model in float64 by
// a relative RMS of about 2e-6 and at most 3e-5 of the output's largest magnitude (about
// 17); a summation order of our own may add the same again, so we allow 50 times that:
// relative RMS 1e-4 and max |diff| 1e-3 × max |reference|. A real slip is far larger: the
// tanh form of GELU instead of erf moves the output by a relative RMS of 2.5e-3 and up to
// 1.4e-2 of its largest magnitude.
TEST_F(ModelAgainstReference, EncoderOutputIsWithinFloat32RoundingOfTheReferenceOnEveryClip) {
    double worst_rms = 0, worst_max = 0;
    for (const auto& clip : suite_->clips) {
        const auto& reference = suite_->of(clip);
        const auto context = model_->encode(reference.features.values);
        ASSERT_EQ(static_cast<std::size_t>(context.positions), reference.encoder.rows) << clip.name;
        ASSERT_EQ(static_cast<std::size_t>(context.width), reference.encoder.cols) << clip.name;
        const auto d = compare(context.states, reference.encoder);
        worst_rms = std::max(worst_rms, d.rms_relative);
        worst_max = std::max(worst_max, d.max_abs / d.reference_max);
        EXPECT_LE(d.rms_relative, 1e-4) << clip.name << ": " << d.describe(context.states, reference.encoder);
        EXPECT_LE(d.max_abs, 1e-3 * d.reference_max)
            << clip.name << ": " << d.describe(context.states, reference.encoder);
    }
    std::printf("encoder: worst relative RMS %.3g, worst max |diff| / max |reference| %.3g\n", worst_rms, worst_max);
}

// int8 rounds weights and activations to 8 bits, so it cannot hold float32's tolerance; the
// bound says how far it may drift. Measured: a worst relative RMS of 2.6 % over the clips
// (the first encoder layer kept in float32); with every layer in int8 it was 6.8 %, and
// transcripts of the noisy clips change under far smaller moves.
TEST_F(ModelAgainstReference, Int8EncoderOutputStaysWithinFourPercentOfTheReference) {
    const auto int8 = WhisperModel::load(suite_->model_dir, "int8", 2);
    double worst = 0;
    for (const auto& clip : suite_->clips) {
        const auto& reference = suite_->of(clip);
        const auto context = int8->encode(reference.features.values);
        ASSERT_EQ(context.states.size(), reference.encoder.values.size()) << clip.name;
        const auto d = compare(context.states, reference.encoder);
        worst = std::max(worst, d.rms_relative);
        EXPECT_LE(d.rms_relative, 0.04) << clip.name << ": " << d.describe(context.states, reference.encoder);
    }
    std::printf("int8 encoder: worst relative RMS %.3g\n", worst);
}

}  // namespace
}  // namespace qm::test
