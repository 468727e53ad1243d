/*
 * Checks which recognitions the filter refuses, using hand-made results instead of a model. Each
 * case pairs a text with its average confidence, no-speech probability and repetition ratio, and
 * looks only at whether a refusal comes back, not at its reason. A second test varies the
 * sensitivity, which sets how much no-speech probability is tolerated.
 */
#include "on_device/hallucination_filter.h"

#include <gtest/gtest.h>

namespace qm::on_device {
namespace {

// The defaults describe confident, clear speech, so a case spells out only the values that should
// tip the decision.
Recognition heard(const char* text, double logprob = -0.3, double no_speech = 0.02, double ratio = 1.3) {
    return Recognition{text, logprob, no_speech, ratio, {}};
}

TEST(HallucinationFilter, RefusesWhatWhisperWritesForSilenceAndNoiseAndKeepsSpeech) {
    const HallucinationFilter filter(0.4);  // no-speech threshold 0.6
    EXPECT_DOUBLE_EQ(filter.no_speech_threshold(), 0.6);
    struct Case {
        Recognition recognition;
        bool refused;
    };
    const Case cases[] = {
        {heard("The weather is lovely today."), false},
        {heard("Thank you very much for the lovely gift."), false},
        {heard(" "), true},
        {heard("...", -0.2), true},
        // The reference's silence rule, and a near-certain no-speech whatever the confidence.
        {heard("The end.", -1.1, 0.7), true},
        {heard("The end.", -0.5, 0.7), false},
        {heard("The end.", -0.5, 0.97), true},
        {heard("mumbling", -1.4, 0.1), true},
        {heard("the the the the the the", -0.4, 0.1, 3.1), true},
        {heard("you you you you", -0.4, 0.1, 1.8), true},
        {heard("I like it I like it I like it", -0.4, 0.1, 2.0), true},
        {heard("no no no, not that one", -0.3, 0.05, 1.4), false},
        // The stock phrases need clear speech: kept when sure, refused on a weak voice.
        {heard("Thank you.", -0.2, 0.05), false},
        {heard("Thank you.", -0.2, 0.3), true},
        {heard("Thanks for watching!", -0.7, 0.05), true},
        {heard("you", -0.6, 0.1), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.refuse(c.recognition).has_value(), c.refused) << "\"" << c.recognition.text << "\"";
    }
}

TEST(HallucinationFilter, SensitivitySetsTheNoSpeechThreshold) {
    // Confidence is low enough here for the no-speech threshold alone to decide: 0.5 passes under
    // 0.6 but not under 0.3.
    const Recognition doubtful = heard("The end.", -1.05, 0.5);
    EXPECT_FALSE(HallucinationFilter(0.4).refuse(doubtful)) << "0.5 is below the default threshold";
    EXPECT_TRUE(HallucinationFilter(0.7).refuse(doubtful)) << "threshold 0.3";
    // The threshold is one minus the sensitivity, held within 0.05 to 0.95: 2.0 would give -1, and
    // -1.0 would give 2.
    EXPECT_DOUBLE_EQ(HallucinationFilter(2.0).no_speech_threshold(), 0.05);
    EXPECT_DOUBLE_EQ(HallucinationFilter(-1.0).no_speech_threshold(), 0.95);
}

}  // namespace
}  // namespace qm::on_device
