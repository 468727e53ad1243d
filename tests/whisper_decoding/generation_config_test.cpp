/*
 * Follows a model folder's settings to the tokens a decoder starts from and the scores it may
 * choose among. The tokenizer is loaded first, because the settings are read with its help;
 * language and task then give the start sequence, and earlier text may be put in front of it. The
 * same settings drive language detection, tested here with a scripted model, while the suppression
 * rules are tested on hand-made scores. Most tests use a small synthetic model, and one compares
 * the loaded settings with a real file.
 */
#include "whisper/generation_config.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_files.h"
#include "scripted_runner.h"
#include "support/files.h"
#include "whisper/language_detection.h"
#include "whisper/logits_rules.h"
#include "whisper/prompt.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

namespace fs = std::filesystem;

// Returns the message so that tests can look for parts of it. Another exception type passes
// through and fails the test, and "(no error)" contains none of the texts looked for.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(GenerationSettings, StartSequencesOfAMultilingualModel) {
    test::SyntheticModel model;
    const Tokenizer tok = Tokenizer::load(model.folder());
    const GenerationConfig config = GenerationConfig::load(model.folder(), tok);
    const int sot = model.id("<|startoftranscript|>"), nots = model.id("<|notimestamps|>");
    EXPECT_TRUE(config.is_multilingual);
    EXPECT_EQ(config.no_speech_token_id, model.id("<|nospeech|>"));
    // The order is fixed: start token, language, task, then the token that turns timestamps off. A
    // language may be given as a bare code or, as below, in its token form.
    EXPECT_EQ(start_sequence(config, language_token(config, "de"), "transcribe"),
              (std::vector<int>{sot, model.id("<|de|>"), model.id("<|transcribe|>"), nots}));
    EXPECT_EQ(start_sequence(config, language_token(config, "<|fr|>"), "translate"),
              (std::vector<int>{sot, model.id("<|fr|>"), model.id("<|translate|>"), nots}));
    EXPECT_TRUE(wants_language_detection(config, "auto"));
    EXPECT_FALSE(wants_language_detection(config, "en"));
    EXPECT_NE(error_of([&] { language_token(config, "xx"); }).find("unknown language \"xx\""), std::string::npos);
    EXPECT_NE(error_of([&] { start_sequence(config, model.id("<|en|>"), "summarise"); }).find("unknown task"),
              std::string::npos);
}

TEST(GenerationSettings, AnEnglishOnlyModelRefusesOtherLanguagesAndTranslation) {
    test::SyntheticModel model(false);
    // The folder as the hub cache lays it out names the model in the messages.
    const fs::path snapshot = model.folder() / "models--openai--whisper-tiny.en" / "snapshots" / "0123abcd";
    fs::create_directories(snapshot);
    for (const char* f : {"vocab.json", "merges.txt", "added_tokens.json", "special_tokens_map.json",
                          "generation_config.json"}) {
        fs::copy_file(model.folder() / f, snapshot / f);
    }
    // Loaded from the copy, not from model.folder(), because the name in the messages comes from
    // the path: models--openai--whisper-tiny.en becomes openai/whisper-tiny.en.
    const Tokenizer tok = Tokenizer::load(snapshot);
    const GenerationConfig config = GenerationConfig::load(snapshot, tok);
    EXPECT_FALSE(config.is_multilingual);
    EXPECT_FALSE(wants_language_detection(config, "auto"));
    // -1 stands for no language token. Passed on to start_sequence, it leaves two tokens, with
    // neither language nor task between them.
    EXPECT_EQ(language_token(config, "en"), -1);
    EXPECT_EQ(start_sequence(config, -1, "transcribe"),
              (std::vector<int>{model.id("<|startoftranscript|>"), model.id("<|notimestamps|>")}));
    for (const std::string& message : {error_of([&] { language_token(config, "de"); }),
                                       error_of([&] { start_sequence(config, -1, "translate"); })}) {
        // Position 0 means that the message begins with the model's name.
        EXPECT_EQ(message.find("openai/whisper-tiny.en is an English-only model; "), 0u) << message;
    }
}

TEST(GenerationSettings, ReadsTheRealFile) {
    const fs::path folder = test::tiny_tokenizer_folder();
    // Getting the folder may itself record a failure; stopping here keeps the load from adding a
    // misleading second one.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Tokenizer tok = Tokenizer::load(folder);
    const GenerationConfig config = GenerationConfig::load(folder, tok);
    // The expected lists come from the same file, parsed separately, so the test holds no copy of
    // them.
    const auto file = nlohmann::json::parse(test::read_all(folder / "generation_config.json"));
    EXPECT_EQ(config.lang_to_id.size(), file.at("lang_to_id").size());
    EXPECT_EQ(config.suppress_tokens, file.at("suppress_tokens").get<std::vector<int>>());
    EXPECT_EQ(config.begin_suppress_tokens, file.at("begin_suppress_tokens").get<std::vector<int>>());
    EXPECT_EQ(config.max_length, 448);
    EXPECT_EQ(start_sequence(config, language_token(config, "en"), "transcribe"),
              (std::vector<int>{*tok.token_id("<|startoftranscript|>"), *tok.token_id("<|en|>"),
                                *tok.token_id("<|transcribe|>"), *tok.token_id("<|notimestamps|>")}));
    // This vocabulary names the token <|nocaptions|>, the synthetic one <|nospeech|>; the settings
    // find its id under either name.
    EXPECT_EQ(config.no_speech_token_id, *tok.token_id("<|nocaptions|>"));
}

TEST(GenerationSettings, BrokenOrMissingFilesAreErrors) {
    test::SyntheticModel model;
    const Tokenizer tok = Tokenizer::load(model.folder());
    // Three ways to be unusable: a list of the wrong type, a top level that is no object, and
    // valid JSON that lacks required settings.
    EXPECT_THROW(GenerationConfig::parse("{\"suppress_tokens\": \"x\"}", tok, "g.json", "m"), DecodingError);
    EXPECT_THROW(GenerationConfig::parse("[1]", tok, "g.json", "m"), DecodingError);
    EXPECT_THROW(GenerationConfig::parse("{\"is_multilingual\": true}", tok, "g.json", "m"), DecodingError);
    // The tokenizer is already loaded, so the missing settings file is what makes the load throw.
    fs::remove(model.folder() / "generation_config.json");
    EXPECT_THROW(GenerationConfig::load(model.folder(), tok), DecodingError);
}

TEST(LogitsRulesTest, SuppressesAlwaysAtTheStartAndTimestamps) {
    // Token 1 is suppressed at each step, tokens 2 and 3 just before the first generated token,
    // and everything from 6 up because timestamps are off. In the second set -1 lifts that last
    // rule.
    const LogitsRules rules({1}, {2, 3}, 6);
    const LogitsRules with_timestamps({1}, {2, 3}, -1);
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const LogitsRules* rules;
        int generated;
        std::vector<float> expected;
    } cases[] = {
        {&rules, 0, {0, -inf, -inf, -inf, 4, 5, -inf, -inf}},
        {&rules, 1, {0, -inf, 2, 3, 4, 5, -inf, -inf}},
        {&with_timestamps, 0, {0, -inf, -inf, -inf, 4, 5, 6, 7}},
        {&with_timestamps, 5, {0, -inf, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        // Each score equals its index, which shows at a glance which entries changed. The list is
        // made anew per case because apply() edits it in place.
        std::vector<float> s{0, 1, 2, 3, 4, 5, 6, 7};
        c.rules->apply(s, c.generated);
        EXPECT_EQ(s, c.expected) << c.generated;
    }
    std::vector<float> probs{1, 2, 3};
    log_softmax(probs);
    double total = 0;
    for (float p : probs) total += std::exp(p);
    EXPECT_NEAR(total, 1.0, 1e-6);
}

TEST(LanguageDetectionTest, PicksTheLikeliestLanguageTokenAfterTheStart) {
    test::SyntheticModel model;
    const Tokenizer tok = Tokenizer::load(model.folder());
    const GenerationConfig config = GenerationConfig::load(model.folder(), tok);
    // A non-language token scores highest: it must not count.
    test::ScriptedRunner runner(model.vocab_size(), [&](std::span<const int>) {
        return test::scores(model.vocab_size(),
                            {{model.id("<|en|>"), 1.0f}, {model.id("<|de|>"), 3.0f}, {model.id("<|fr|>"), 0.0f},
                             {model.id(" cat"), 9.0f}});
    });
    const DetectedLanguage found = detect_language(runner, config);
    EXPECT_EQ(found.code, "de");
    EXPECT_EQ(found.token, model.id("<|de|>"));
    // The probability is shared among the language tokens alone: 20.09 / (2.72 + 20.09 + 1) is
    // about 0.84. Counting " cat" with its score of 9 would push it below 0.01.
    EXPECT_NEAR(found.probability, std::exp(3.0) / (std::exp(1.0) + std::exp(3.0) + 1.0), 1e-6);
    // Detection costs one decoder run, with the start token as its whole prefix.
    ASSERT_EQ(runner.prefixes.size(), 1u);
    EXPECT_EQ(runner.prefixes[0], std::vector<int>{model.id("<|startoftranscript|>")});
}

TEST(PromptTest, PreviousTextComesBeforeTheStartAndIsCut) {
    test::SyntheticModel model;
    const Tokenizer tok = Tokenizer::load(model.folder());
    const GenerationConfig config = GenerationConfig::load(model.folder(), tok);
    const std::vector<int> start = start_sequence(config, language_token(config, "en"), "transcribe");

    // Outer whitespace is trimmed and one space put back in front, so the first word becomes "
    // cat", as it would inside a sentence.
    EXPECT_EQ(prompt_tokens(tok, "  cat yes \n"), (std::vector<int>{model.id(" cat"), model.id(" yes")}));
    EXPECT_TRUE(prompt_tokens(tok, " \t").empty());

    const DecoderPrefix none = build_prefix({}, start, config, 448);
    // Without earlier text there is no <|startofprev|> marker either, so the start token stays at
    // index 0.
    EXPECT_EQ(none.tokens, start);
    EXPECT_EQ(none.sot_index, 0);

    std::vector<int> long_prompt;
    // Values that change along the list reveal a cut at the wrong end: the kept tail begins with
    // 77, the head with 0.
    for (int i = 0; i < 300; ++i) long_prompt.push_back(i % 200);
    const DecoderPrefix cut = build_prefix(long_prompt, start, config, 448);
    // The marker and the prompt together may fill half of 448: 1 + 223 = 224, so the last 223 of
    // the 300 tokens stay and the start token lands at index 224.
    ASSERT_EQ(cut.tokens.size(), 1 + 223 + start.size());
    EXPECT_EQ(cut.tokens.front(), model.id("<|startofprev|>"));
    EXPECT_EQ(std::vector<int>(cut.tokens.begin() + 1, cut.tokens.begin() + 224),
              std::vector<int>(long_prompt.end() - 223, long_prompt.end()));
    EXPECT_EQ(cut.sot_index, 224);
    EXPECT_EQ(cut.tokens[cut.sot_index], model.id("<|startoftranscript|>"));
}

}  // namespace
}  // namespace qm::whisper
