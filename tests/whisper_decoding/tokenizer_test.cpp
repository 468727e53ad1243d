/*
 * Checks encoding, decoding and control-token lookup against whisper-tiny's own files, and loading
 * and error reports against synthetic folders. The first group shares one tokenizer, loaded before
 * its first test and freed after its last, because the files have to be fetched and parsed; when
 * the fetch fails, each of those tests fails in SetUp(). The second group builds a folder per
 * test, which it may damage freely, and needs no network.
 */
#include "whisper/tokenizer.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_files.h"
#include "support/files.h"

namespace qm::whisper {
namespace {

class TinyTokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto folder = test::tiny_tokenizer_folder();
        if (!::testing::Test::HasFailure()) tokenizer_ = new Tokenizer(Tokenizer::load(folder));
    }
    static void TearDownTestSuite() {
        delete tokenizer_;
        // A repeated run of the suite in the same process must not find the freed pointer.
        tokenizer_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so tok() isn't reached with a null
    // pointer.
    void SetUp() override { ASSERT_NE(tokenizer_, nullptr) << "the tokenizer files could not be fetched"; }
    const Tokenizer& tok() const { return *tokenizer_; }

    static Tokenizer* tokenizer_;
};
Tokenizer* TinyTokenizer::tokenizer_ = nullptr;

TEST_F(TinyTokenizer, EncodesAsTheReferenceTokenizerDoes) {
    // Ids from the reference implementation's tokenizer over the same files.
    const struct {
        const char* text;
        std::vector<int> ids;
    } cases[] = {
        {" The quick brown fox jumps over the lazy dog.", {440, 1702, 6292, 21026, 16704, 670, 264, 14847, 3000, 13}},
        {" Ça va? Très bien, merci. Über straße naïve café.",
         {11527, 2773, 30, 1765, 3645, 3610, 11, 30532, 13, 18086, 2148, 11451, 1667, 15487, 303, 25118, 13}},
        {" 日本語のテキストと中文。", {220, 27311, 31348, 2972, 22985, 15535, 40498, 3193, 5975, 17174, 1543}},
        {" Emoji 🎉🙂👍🏽 and flags 🇩🇪",
         {462, 3280, 4013, 19034, 231, 4222, 247, 224, 31017, 235, 4222, 237, 121, 293, 23265, 7385, 229, 102, 4222,
          229, 103}},
        {"it's they're we've I'm you'll he'd DON'T", {270, 311, 436, 434, 321, 600, 286, 478, 291, 603, 415, 1116, 20403, 6, 51}},
        {" 3.14159 and 1,000,000 numbers 2024", {805, 13, 7271, 5211, 24, 293, 502, 11, 1360, 11, 1360, 3547, 45237}},
        {"  two spaces\nnew line\t\ttabs   ", {220, 732, 7673, 198, 7686, 1622, 197, 197, 83, 17243, 220, 220, 220}},
        {" Quillmere, OBS, Kubernetes and PyTorch", {2326, 373, 76, 323, 11, 422, 8176, 11, 23145, 293, 9953, 51, 284, 339}},
    };
    // The two leading spaces encode as a lone space (220) and " two", the three trailing ones as
    // three lone spaces. An emoji can span several tokens, so decode() has to join their bytes
    // before reading them as UTF-8.
    for (const auto& c : cases) {
        EXPECT_EQ(tok().encode(c.text), c.ids) << c.text;
        EXPECT_EQ(tok().decode(c.ids), c.text);
    }
}

TEST_F(TinyTokenizer, RoundTripsAnyText) {
    for (const std::string text : {"", " ", "\n\n", "a", "Ünïcödé ñ ß ø å", "Привет, мир", "مرحبا بالعالم",
                                   "नमस्ते दुनिया", "한국어 텍스트", "🧑‍🤝‍🧑 👨‍👩‍👧‍👦", "tab\tand\u00a0nbsp\u3000ideographic",
                                   "x\xC3", "\xFF\xFE bytes"}) {
        const auto ids = tok().encode(text);
        for (int id : ids) EXPECT_FALSE(tok().is_special(id)) << text;
        // The two texts with broken UTF-8 are left out: decode() turns such bytes into U+FFFD, so
        // the input doesn't come back.
        if (text.find('\xFF') == std::string::npos && text != "x\xC3") {
            EXPECT_EQ(tok().decode(ids), text);
        }
    }
}

TEST_F(TinyTokenizer, InvalidBytesDecodeAsReplacementCharacters) {
    // The bytes of "é" split over two byte tokens join; a lone lead byte or a stray
    // continuation byte becomes U+FFFD, a truncated three-byte sequence one U+FFFD.
    const auto e_acute = tok().encode("é");
    ASSERT_EQ(e_acute.size(), 1u);
    const auto lead = tok().encode("\xC3");
    const auto cont = tok().encode("\xA9");
    // The size checks stop the test before lead[0] and cont[0] could be read from empty vectors.
    ASSERT_EQ(lead.size(), 1u);
    ASSERT_EQ(cont.size(), 1u);
    const std::vector<int> split{lead[0], cont[0]};
    EXPECT_EQ(tok().decode(split), "é");
    EXPECT_EQ(tok().decode(lead), "\xEF\xBF\xBD");
    const auto truncated = tok().encode("\xE6\x97");  // the start of 日
    EXPECT_EQ(tok().decode(truncated), "\xEF\xBF\xBD");
    // The stray byte may cost only itself; the text after it has to survive.
    auto tail = tok().encode(" ok");
    std::vector<int> mixed = cont;
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    EXPECT_EQ(tok().decode(mixed), "\xEF\xBF\xBD ok");
}

TEST_F(TinyTokenizer, ControlTokensComeFromTheFilesAndAreSkippedOnRequest) {
    const auto added = nlohmann::json::parse(test::read_all(test::tiny_tokenizer_folder() / "added_tokens.json"));
    const SpecialTokens& s = tok().special();
    EXPECT_EQ(s.start_of_transcript, added.at("<|startoftranscript|>").get<int>());
    EXPECT_EQ(s.start_of_prev, added.at("<|startofprev|>").get<int>());
    EXPECT_EQ(s.transcribe, added.at("<|transcribe|>").get<int>());
    EXPECT_EQ(s.translate, added.at("<|translate|>").get<int>());
    EXPECT_EQ(s.no_timestamps, added.at("<|notimestamps|>").get<int>());
    // This model spells the token <|nocaptions|>, the synthetic one <|nospeech|>; both have to
    // fill no_speech.
    EXPECT_EQ(s.no_speech, added.at("<|nocaptions|>").get<int>());
    EXPECT_EQ(s.timestamp_begin, added.at("<|0.00|>").get<int>());
    EXPECT_EQ(*tok().token_id("<|endoftext|>"), s.end_of_text);
    EXPECT_EQ(tok().token_text(s.end_of_text), "<|endoftext|>");
    EXPECT_TRUE(tok().is_special(*tok().token_id("<|de|>")));
    EXPECT_TRUE(tok().is_timestamp(*tok().token_id("<|1.00|>")));
    // In Whisper's vocabularies this token sits directly below <|0.00|>, so a range check that is
    // off by one shows here.
    EXPECT_FALSE(tok().is_timestamp(s.no_timestamps));

    std::vector<int> ids{s.start_of_transcript, *tok().token_id("<|en|>"), s.transcribe, s.no_timestamps};
    const auto words = tok().encode(" Hello");
    ids.insert(ids.end(), words.begin(), words.end());
    ids.push_back(*tok().token_id("<|1.00|>"));
    ids.push_back(s.end_of_text);
    // Skipping is the default and drops timestamps along with the other control tokens; passing
    // false writes them out by name.
    EXPECT_EQ(tok().decode(ids), " Hello");
    EXPECT_EQ(tok().decode(ids, false),
              "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello<|1.00|><|endoftext|>");
    // Ids outside the vocabulary give nothing rather than failing.
    const std::vector<int> outside{-1, tok().size(), 1 << 30};
    EXPECT_EQ(tok().decode(outside), "");
}

TEST_F(TinyTokenizer, TextSpellingAControlTokenStaysText) {
    const auto ids = tok().encode(" <|endoftext|> is text here");
    for (int id : ids) EXPECT_FALSE(tok().is_special(id));
    // decode() would drop a control token, so this comparison also fails if the text was read as
    // one.
    EXPECT_EQ(tok().decode(ids), " <|endoftext|> is text here");
}

TEST_F(TinyTokenizer, LongInputEncodesWithoutFailing) {
    // A million characters in one piece (letters, spaces, emoji, digits) and mixed prose.
    std::string prose;
    while (prose.size() < 1'000'000) prose += "Streamers caption 24/7, naïvely — 日本語 too! ";
    // On such long runs of one character, work that grows with the square of the length would
    // hardly finish: a million squared is 10^12.
    for (const std::string& text : {std::string(1'000'000, 'a'), std::string(1'000'000, ' '), std::string(1'000'000, '7'),
                                    [] {
                                        std::string s;
                                        // This emoji has 4 bytes, so 250,000 of them make the same
                                        // million bytes as the other strings.
                                        for (int i = 0; i < 250'000; ++i) s += "🎉";
                                        return s;
                                    }(),
                                    prose}) {
        const auto ids = tok().encode(text);
        EXPECT_FALSE(ids.empty());
        EXPECT_EQ(tok().decode(ids), text);
    }
}

TEST(TokenizerFiles, MissingOrBrokenFilesAreNamed) {
    test::SyntheticModel model;
    const auto folder = model.folder();
    // The undamaged folder loads, so the failures below come from the damage alone.
    EXPECT_NO_THROW(Tokenizer::load(folder));

    // The damage adds up: merges.txt stays broken from here on, so the later vocab.json check also
    // relies on that file being reported first.
    test::write_all(folder / "merges.txt", "#version: 0.2\nnot-a-pair\n");
    try {
        Tokenizer::load(folder);
        ADD_FAILURE() << "a merges line without a pair was accepted";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("merges.txt"), std::string::npos) << e.what();
    }
    test::write_all(folder / "vocab.json", "{\"a\": 1,");
    try {
        Tokenizer::load(folder);
        ADD_FAILURE() << "broken JSON was accepted";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("vocab.json"), std::string::npos) << e.what();
    }
    // A missing file and a missing folder have to give the same error type as a broken file.
    std::filesystem::remove(folder / "vocab.json");
    EXPECT_THROW(Tokenizer::load(folder), TokenizerError);
    EXPECT_THROW(Tokenizer::load(folder / "nowhere"), TokenizerError);
}

TEST(TokenizerFiles, IdsAreTheFilesNotTheUsualOnes) {
    test::SyntheticModel model;
    const Tokenizer tok = Tokenizer::load(model.folder());
    EXPECT_EQ(tok.special().end_of_text, model.id("<|endoftext|>"));
    EXPECT_EQ(tok.special().start_of_transcript, model.id("<|startoftranscript|>"));
    EXPECT_EQ(tok.special().no_speech, model.id("<|nospeech|>"));
    EXPECT_EQ(tok.special().timestamp_begin, model.id("<|0.00|>"));
    // With the default words the ids are 266 and 258. The whole merge chain has to run for that: "
    // cat" goes through " c" and " ca".
    EXPECT_EQ(tok.encode(" cat yes"), (std::vector<int>{model.id(" cat"), model.id(" yes")}));
    // The size counts the added tokens too: 267 from vocab.json and 13 from added_tokens.json make
    // 280.
    EXPECT_EQ(tok.size(), model.vocab_size());
}

}  // namespace
}  // namespace qm::whisper
