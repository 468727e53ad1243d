// Decoding on openai/whisper-tiny against the reference generation on the same clips.
#include "speech_suite.h"

#include "support/whisper_speech_model.h"
#include "support/word_error_rate.h"
#include "whisper/beam_search.h"
#include "whisper/generation_config.h"
#include "whisper/greedy_search.h"
#include "whisper/logits_rules.h"
#include "whisper/speech_model.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using namespace qm::whisper;

std::string ids_text(const std::vector<int>& ids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < ids.size(); ++i) out << (i ? " " : "") << ids[i];
    return out.str();
}

// Where two id sequences part: "first difference at 5: 1234 (ours) vs 5678 (reference)".
std::string first_difference(const std::vector<int>& ours, const std::vector<int>& theirs) {
    std::size_t i = 0;
    while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) ++i;
    const auto at = [](const std::vector<int>& v, std::size_t k) {
        return k < v.size() ? std::to_string(v[k]) : std::string("(end)");
    };
    return "first difference at " + std::to_string(i) + ": " + at(ours, i) + " (ours) vs " + at(theirs, i) +
           " (reference)";
}

class DecodingAgainstReference : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(suite_ = &speech_suite());
        tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::load(suite_->model_dir));
        config_ = GenerationConfig::load(suite_->model_dir, *tokenizer_);
        start_ = start_sequence(config_, language_token(config_, "en"), "transcribe");
    }

    std::unique_ptr<WhisperSpeechModel> open(const std::string& compute_type) const {
        return std::make_unique<WhisperSpeechModel>(suite_->model_dir, compute_type, 2);
    }

    // The search alone, as the reference runs it on a single window: no fallback, no
    // no-speech judgement, and the reference's limit (max_length with the start included)
    // rather than our default of half the positions.
    SearchResult search(SpeechModel& model, const SpeechClip& clip, int beams) const {
        const auto samples = read_wav_16k(clip.wav);
        auto runner = model.encode(samples);
        SearchInput input;
        input.prefix = start_;
        input.end_token = config_.eos_token_id;
        const int prefix = static_cast<int>(start_.size());
        input.max_new_tokens = fit_token_limit(config_.max_length - prefix, prefix, runner->max_length());
        const auto rules = LogitsRules::from(config_, DecodingOptions{}.suppress_timestamps);
        if (beams == 1) return greedy_search(*runner, input, rules);
        return beam_search(*runner, input, rules, {beams, 1.0, 1.0});
    }

    const SpeechSuite* suite_ = nullptr;
    std::unique_ptr<Tokenizer> tokenizer_;
    GenerationConfig config_;
    std::vector<int> start_;
};

TEST_F(DecodingAgainstReference, TheStartSequenceIsTheReferences) {
    for (const auto& clip : suite_->clips) EXPECT_EQ(start_, suite_->of(clip).start) << clip.name;
}

// float32 greedy decoding is deterministic given the logits: any difference in the ids is a
// difference in the model's numbers large enough to change an argmax, or in the rules.
TEST_F(DecodingAgainstReference, GreedyTokenIdsAreIdenticalOnEveryClip) {
    auto model = open("float32");
    for (const auto& clip : suite_->clips) {
        const auto& reference = suite_->of(clip);
        const auto ours = search(*model, clip, 1).tokens;
        EXPECT_EQ(ours, reference.greedy_ids) << clip.name << ": " << first_difference(ours, reference.greedy_ids)
                                              << "\n  ours:      " << ids_text(ours)
                                              << "\n  reference: " << ids_text(reference.greedy_ids);
        // The tokenizer turns the reference's own ids into the reference's text.
        EXPECT_EQ(tokenizer_->decode(reference.greedy_ids), " " + reference.greedy_text) << clip.name;
    }
}

// Beam search ranks near-equal hypotheses: a last-digit difference in a log-probability
// can pick the other one of two that score alike. All but one clip must give the
// reference's text exactly, and none may be worse by more than a few words.
TEST_F(DecodingAgainstReference, BeamSearchTextIsTheReferencesOnAllButOneClip) {
    auto model = open("float32");
    int differing = 0;
    std::string report;
    for (const auto& clip : suite_->clips) {
        const auto& reference = suite_->of(clip);
        const auto ours = search(*model, clip, 5).tokens;
        const std::string text = tokenizer_->decode(ours);
        if (normalized_words(text) == normalized_words(reference.beam_text)) continue;
        ++differing;
        report += "\n  " + clip.name + ": \"" + text + "\" vs \"" + reference.beam_text + "\" (" +
                  first_difference(ours, reference.beam_ids) + ")";
        if (clip.has_speech()) {
            const auto ours_errors = word_errors(clip.words, text).errors;
            const auto their_errors = word_errors(clip.words, reference.beam_text).errors;
            EXPECT_LE(ours_errors, their_errors + 2) << clip.name;
        }
    }
    std::printf("beam search: %d clip(s) differ from the reference%s\n", differing, report.c_str());
    EXPECT_LE(differing, 1) << report;
}

// Transcripts with `options`, scored against the words spoken.
WordErrors transcript_errors(SpeechModel& model, const Tokenizer& tokenizer, const GenerationConfig& config,
                             const std::vector<SpeechClip>& clips, const TranscribeOptions& options,
                             std::string& report) {
    Transcriber transcriber(model, tokenizer, config);
    WordErrors total;
    for (const auto& clip : clips) {
        if (!clip.has_speech()) continue;
        const auto text = transcriber.transcribe(read_wav_16k(clip.wav), options).text;
        const auto errors = word_errors(clip.words, text);
        report += "\n  " + clip.name + " (" + std::to_string(errors.errors) + "): " + text;
        total += errors;
    }
    return total;
}

// Plain greedy decoding, where int8 and float32 differ only by their numbers, and what a user
// gets (the transcriber's defaults: greedy with fallback by sampling and the no-speech
// judgement), on the clips a streamer's microphone gives: clean and at 10 dB. At 0 dB a
// transcript turns on single words whatever the arithmetic (a vectorised exponential in
// float32 alone moved its WER by 6 points, 12-bit rounding still changed a greedy text):
// the bench prints those figures, a test cannot hold them.
TEST_F(DecodingAgainstReference, Int8KeepsTheWordErrorRateOfFloat32WithinHalfAPoint) {
    TranscribeOptions greedy;
    greedy.decoding.temperatures = {0.0};
    std::vector<SpeechClip> audible;
    for (const auto& clip : suite_->clips) {
        if (!clip.name.ends_with("_0db")) audible.push_back(clip);
    }
    ASSERT_LT(audible.size(), suite_->clips.size()) << "no 0 dB clip was found to leave out";
    const struct {
        const char* name;
        TranscribeOptions options;
        const std::vector<SpeechClip>* clips;
    } kModes[] = {{"defaults", {}, &audible}, {"greedy", greedy, &audible}};
    auto fp32 = open("float32");
    auto int8 = open("int8");
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.name);
        std::string fp32_report, int8_report;
        const auto fp32_errors = transcript_errors(*fp32, *tokenizer_, config_, *mode.clips, mode.options, fp32_report);
        const auto int8_errors = transcript_errors(*int8, *tokenizer_, config_, *mode.clips, mode.options, int8_report);
        std::printf("word error rate on the speech clips (%s): float32 %.1f %%, int8 %.1f %%\n", mode.name,
                    fp32_errors.rate_percent(), int8_errors.rate_percent());
        EXPECT_LE(int8_errors.rate_percent(), fp32_errors.rate_percent() + 0.5)
            << "float32 " << fp32_errors.rate_percent() << " %" << fp32_report << "\nint8 "
            << int8_errors.rate_percent() << " %" << int8_report;
    }
}

TEST_F(DecodingAgainstReference, SilenceAndNoiseAloneGiveNoText) {
    for (const std::string compute_type : {"float32", "int8"}) {
        auto model = open(compute_type);
        Transcriber transcriber(*model, *tokenizer_, config_);
        for (const int beams : {1, 5}) {
            TranscribeOptions options;
            options.decoding.beam_size = beams;
            for (const auto& clip : suite_->clips) {
                if (clip.has_speech()) continue;
                const auto result = transcriber.transcribe(read_wav_16k(clip.wav), options);
                EXPECT_EQ(result.text, "") << clip.name << ", " << compute_type << ", " << beams
                                           << " beams: no-speech probability " << result.no_speech_prob
                                           << ", mean log-probability " << result.avg_logprob;
            }
        }
    }
}

}  // namespace
}  // namespace qm::test
