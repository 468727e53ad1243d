/*
 * Runs the window decoder against a scripted model to see when it accepts a result, retries at a
 * higher temperature or reports silence. The script picks its probabilities by the number of the
 * current attempt, which it reads back from the runner itself. A runner made by the fixture
 * therefore has to go through the fixture's decode(), which makes that link before decoding
 * starts. Options are read there too, so tests change them beforehand. The last two tests call the
 * compression ratio and the loop finder directly, without a model.
 */
#include "whisper/decoding.h"

#include <cmath>

#include <gtest/gtest.h>

#include "model_files.h"
#include "scripted_runner.h"
#include "whisper/compression_ratio.h"
#include "whisper/prompt.h"
#include "whisper/repetition.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

using test::distribution;

// How the scripted decoder behaves in one attempt of the fallback.
enum class Attempt { clean, loop, unsure, nothing };

class WindowDecoding : public ::testing::Test {
protected:
    WindowDecoding()
        : tok(Tokenizer::load(model.folder())),
          config(GenerationConfig::load(model.folder(), tok)),
          prefix(build_prefix({}, start_sequence(config, language_token(config, "en"), "transcribe"), config, 448)) {
        // Differs from the single beam of the greedy attempt, so beam_counts shows which attempts
        // sampled.
        options.best_of = 2;
    }
    int id(const std::string& t) const { return model.id(t); }
    int eos() const { return model.id("<|endoftext|>"); }

    // A decoder whose attempts (counted by begin()) behave as `plan` says, the last entry
    // repeating; after the start token it gives `no_speech` to the no-speech token.
    test::ScriptedRunner runner(std::vector<Attempt> plan, double no_speech = 0.01) {
        // The script outlives this call, so it copies the plan and the ids; through `this` it
        // looks up _runner when it is called, not now.
        const int v = model.vocab_size();
        const std::size_t start = prefix.tokens.size();
        const int the = id(" the"), cat = id(" cat"), yes = id(" yes");
        return test::ScriptedRunner(v, [=, this](std::span<const int> context) {
            // Has to come before the subtraction below: a context that ends at the start token is
            // shorter than the prefix, and the unsigned difference would wrap.
            if (context.size() == static_cast<std::size_t>(prefix.sot_index) + 1) {
                return distribution(v, {{id("<|nospeech|>"), no_speech}, {id("<|en|>"), 1 - no_speech}});
            }
            const std::size_t n = context.size() - start;  // tokens generated
            // With a plan of two, the first attempt takes entry 0 and the second to sixth take
            // entry 1. The plan must not be empty and begin() must have run, or the minimum is 0
            // and the subtraction wraps.
            const std::size_t attempt = std::min(_runner->prefixes.size(), plan.size()) - 1;
            switch (plan[attempt]) {
                case Attempt::clean:
                    if (n == 0) return distribution(v, {{yes, 0.95}, {the, 0.05}});
                    return distribution(v, {{eos(), 0.95}, {the, 0.05}});
                case Attempt::loop:
                    // Alternates " the" and " cat" and never favours the end token. The tokens are
                    // nearly certain, so low confidence cannot be what rejects this attempt.
                    return distribution(v, {{n % 2 ? cat : the, 0.999}});
                case Attempt::unsure:
                    // Three tokens it barely prefers, then the end.
                    if (n < 3) return distribution(v, {{the, 0.15}, {cat, 0.14}, {yes, 0.13}});
                    // The log of 0.15 is about -1.9, so three such tokens keep the average low
                    // even though the end is certain.
                    return distribution(v, {{eos(), 0.999}});
                case Attempt::nothing:
                    // A guess among equals, then the end.
                    if (n == 0) return distribution(v, {{the, 0.1}, {cat, 0.1}, {yes, 0.1}});
                    return distribution(v, {{eos(), 0.5}, {the, 0.2}});
            }
            return distribution(v, {{eos(), 1.0}});
        });
    }
    // Takes the runner by reference, because the script must see the begin() calls of this very
    // object and the tests read its records afterwards.
    WindowResult decode(test::ScriptedRunner& r) {
        _runner = &r;
        WindowDecoder decoder(tok, config, options);
        return decoder.decode(r, prefix);
    }

    // The order of these members matters: the constructor loads tok from the model's folder,
    // config with tok, and prefix from config.
    test::SyntheticModel model;
    Tokenizer tok;
    GenerationConfig config;
    DecoderPrefix prefix;
    DecodingOptions options;

private:
    test::ScriptedRunner* _runner = nullptr;
};

TEST_F(WindowDecoding, FallsBackToHigherTemperaturesUntilAResultPasses) {
    // The temperature rises by 0.2 per attempt, so the third runs at 0.4 and the sixth at 1.0.
    // After the sixth there is no further try: its result is returned although it failed, with
    // repetition_loop set.
    const struct {
        const char* name;
        std::vector<Attempt> plan;
        double temperature;
        int attempts;
        bool loop;
    } cases[] = {
        {"clean at once", {Attempt::clean}, 0.0, 1, false},
        {"a loop, then clean", {Attempt::loop, Attempt::clean}, 0.2, 2, false},
        {"unsure twice, then clean", {Attempt::unsure, Attempt::unsure, Attempt::clean}, 0.4, 3, false},
        {"a loop at every temperature", {Attempt::loop}, 1.0, 6, true},
    };
    for (const auto& c : cases) {
        auto r = runner(c.plan);
        const WindowResult w = decode(r);
        EXPECT_EQ(w.temperature, c.temperature) << c.name;
        EXPECT_EQ(w.attempts, c.attempts) << c.name;
        EXPECT_EQ(w.repetition_loop, c.loop) << c.name;
        EXPECT_FALSE(w.no_speech) << c.name;
        if (!c.loop) {
            EXPECT_EQ(w.text, " yes") << c.name;
        }
        // Greedy first, then best-of sampling.
        EXPECT_EQ(r.beam_counts.front(), 1) << c.name;
        for (std::size_t i = 1; i < r.beam_counts.size(); ++i) EXPECT_EQ(r.beam_counts[i], 2) << c.name;
    }
}

TEST_F(WindowDecoding, ALoopFailsByItsCompressionRatio) {
    auto r = runner({Attempt::loop, Attempt::clean});
    options.repetition.min_repeats = 1000;  // only the compression ratio can see it
    const WindowResult w = decode(r);
    EXPECT_EQ(w.attempts, 2);
    EXPECT_EQ(w.text, " yes");
}

TEST_F(WindowDecoding, BeamSearchRunsAtTemperatureZero) {
    options.beam_size = 3;
    auto r = runner({Attempt::clean});
    EXPECT_EQ(decode(r).text, " yes");
    // A single entry of 3 shows that one attempt ran and that it used beam_size, not the best_of
    // of 2.
    EXPECT_EQ(r.beam_counts, std::vector<int>{3});
}

TEST_F(WindowDecoding, SilenceGivesNoTextAndNoFallback) {
    // Silence needs both a high no-speech probability and unsure text. Confident text wins over
    // 0.9, and the same unsure text at 0.1 leads to a second attempt instead.
    const struct {
        const char* name;
        std::vector<Attempt> plan;
        double no_speech;
        bool silent;
        int attempts;
    } cases[] = {
        {"likely silence, unsure text", {Attempt::nothing}, 0.9, true, 1},
        {"likely silence, confident text", {Attempt::clean}, 0.9, false, 1},
        {"speech, unsure text: fallback", {Attempt::nothing, Attempt::clean}, 0.1, false, 2},
    };
    for (const auto& c : cases) {
        auto r = runner(c.plan, c.no_speech);
        const WindowResult w = decode(r);
        EXPECT_NEAR(w.no_speech_prob, c.no_speech, 1e-4) << c.name;
        EXPECT_EQ(w.no_speech, c.silent) << c.name;
        EXPECT_EQ(w.attempts, c.attempts) << c.name;
        EXPECT_EQ(w.text.empty(), c.silent) << c.name;
        EXPECT_EQ(w.tokens.empty(), c.silent) << c.name;
    }
}

TEST(CompressionRatio, MatchesZlibOnText) {
    // Expected values: Python's len(b) / len(zlib.compress(b)).
    EXPECT_EQ(compression_ratio(""), 0.0);
    EXPECT_NEAR(compression_ratio(" Hello world."), 13.0 / 21.0, 1e-9);
    std::string loop;
    for (int i = 0; i < 40; ++i) loop += " Thank you.";
    // 40 copies of 11 bytes shrink from 440 to 24, a ratio of about 18.3; the short text above
    // grows instead, to a ratio of about 0.62.
    EXPECT_NEAR(compression_ratio(loop), 440.0 / 24.0, 1e-9);
    EXPECT_GT(compression_ratio(loop), 2.4);
    EXPECT_LT(compression_ratio(" The quick brown fox jumps over the lazy dog while streamers caption it."), 2.4);
}

TEST(RepetitionFilter, FindsLoopsButNotSpeech) {
    // The repeated part covers 12 tokens in each row that counts as a loop, be it 12 times one, 4
    // times three or 6 times two; 11 and 9 tokens are not enough. A loop may begin after other
    // tokens.
    const struct {
        const char* name;
        std::vector<int> tokens;
        bool loop;
    } cases[] = {
        {"one token twelve times", std::vector<int>(12, 5), true},
        {"one token eleven times", std::vector<int>(11, 5), false},
        {"three tokens four times", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, true},
        {"three tokens three times", {1, 2, 3, 1, 2, 3, 1, 2, 3}, false},
        {"a loop after speech", {9, 8, 7, 6, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, true},
        {"no repeats", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_repetition_loop(c.tokens), c.loop) << c.name;
}

}  // namespace
}  // namespace qm::whisper
