// Captions through the replacements, the word filter and the preview hold-back.
#include "vocabulary/caption_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::vocabulary {
namespace {

struct Case {
    std::string text;
    std::string shown;  // what consumers see
};

std::string shown(const CaptionRules& rules, const std::string& text, bool preview = false) {
    return rules.apply(text, preview).value_or(text);
}

void expect_table(const CaptionRules& rules, const std::vector<Case>& cases, bool preview = false) {
    for (const auto& c : cases) EXPECT_EQ(shown(rules, c.text, preview), c.shown) << c.text;
}

VocabularySettings replacing(std::vector<Replacement> replacements) {
    VocabularySettings settings;
    settings.replacements = std::move(replacements);
    return settings;
}

VocabularySettings blocking(FilterMode mode, std::vector<std::string> blocked) {
    VocabularySettings settings;
    settings.filter = mode;
    settings.blocked = std::move(blocked);
    return settings;
}

TEST(Replacements, WholeWordsAnyCasePunctuationBesideThem) {
    const CaptionRules rules(replacing({{"quill mirror", "Quillmere"}, {"Zoe", "Zoë"}}));
    expect_table(rules, {
        {"quill mirror, is that you?", "Quillmere, is that you?"},
        {"I love QUILL MIRROR.", "I love Quillmere."},
        {"(Quill Mirror)", "(Quillmere)"},
        {"quill mirror's stream", "Quillmere's stream"},
        {"quill  mirror", "Quillmere"},            // any white space between the words
        {"quill, mirror", "quill, mirror"},        // punctuation inside a phrase is not white space
        {"quillmirror", "quillmirror"},
        {"quill mirrors", "quill mirrors"},        // whole words only
        {"a quill", "a quill"},                    // half a phrase
        {"zoe and ZOE", "Zoë and Zoë"},
        {"Zoey", "Zoey"},
        {"no rule here", "no rule here"},
    });
}

TEST(Replacements, LettersOfEveryCasedScriptAccentsKept) {
    const CaptionRules rules(replacing({{"café", "Café Nord"},
                                        {"Ελλάς", "Hellas"},
                                        {"Москва", "Moscow"},
                                        {"straße", "Strasse"},
                                        {"Ǆemal", "Dzemal"}}));
    expect_table(rules, {
        {"at the CAFÉ today", "at the Café Nord today"},
        {"at the cafe today", "at the cafe today"},        // accents are not folded
        {"ΕΛΛΆΣ!", "Hellas!"},                              // final sigma folds with sigma
        {"ελλάσ", "Hellas"},
        {"ελλας", "ελλας"},                                 // the accent counts
        {"в МОСКВА и", "в Moscow и"},
        {"в москва", "в Moscow"},
        {"STRASSE", "STRASSE"},                             // simple folding: ß is not ss
        {"Straße", "Strasse"},
        {"ǆemal", "Dzemal"},
    });
}

TEST(Replacements, LeftmostLongestAndNeverInsideReplacedText) {
    const CaptionRules rules(replacing({{"quill", "Q"},
                                        {"quill mirror", "Quillmere"},
                                        {"mirror stage", "MS"},
                                        {"cat", "cat cat"},          // holds its own find
                                        {"dog", "cat"},              // would chain into "cat cat"
                                        {"Quill", "ignored: same find as an earlier entry"}}));
    expect_table(rules, {
        {"quill mirror stage", "Quillmere stage"},    // leftmost, then longest
        {"the mirror stage", "the MS"},
        {"quill mirrors", "Q mirrors"},
        {"a cat", "a cat cat"},
        {"a dog", "a cat"},
        {"cat dog cat", "cat cat cat cat cat"},
        {"Quill", "Q"},
    });
}

TEST(Replacements, EmptyReplaceDeletesWithOneSpace) {
    const CaptionRules rules(replacing({{"um", ""}, {"you know", ""}}));
    expect_table(rules, {
        {"so um I think", "so I think"},
        {"um, yes", ", yes"},
        {"well um, yes", "well, yes"},
        {"um um um", ""},
        {"it's, you know, fine", "it's,, fine"},
        {"you know", ""},
    });
}

TEST(Replacements, ScriptsWithoutSpacesMatchAnywhere) {
    const CaptionRules rules(replacing({{"東京", "Tokyo"}, {"สวัสดี", "hello"}, {"東京 タワー", "Tower"}}));
    expect_table(rules, {
        {"私は東京に住んでいます", "私はTokyoに住んでいます"},
        {"東京タワーへ", "Towerへ"},
        {"東京 タワー", "Tower"},
        {"ครับสวัสดีครับ", "ครับhelloครับ"},
        {"东京", "东京"},
    });
}

TEST(Replacements, EmojiAndOddBytesAreLeftAlone) {
    const CaptionRules rules(replacing({{"gg", "good game"}, {"🎉", "party"}}));
    expect_table(rules, {
        {"gg🎉", "good game🎉"},                    // an emoji is no word: it cannot be found
        {"🎉gg🎉 wp", "🎉good game🎉 wp"},
        {"👍🏽 gg", "👍🏽 good game"},
        {std::string("gg \xff\xfe gg"), std::string("good game \xff\xfe good game")},
    });
}

TEST(WordFilter, MaskShowsEachLetterAsAnAsterisk) {
    const CaptionRules rules(blocking(FilterMode::mask, {"damn", "son of a gun", "дурак", "ΒΛΑΚΑΣ", "バカ"}));
    expect_table(rules, {
        {"damn it", "**** it"},
        {"Damn, it!", "****, it!"},
        {"DAMNED", "DAMNED"},
        {"damn😀 it", "****😀 it"},
        {"you son of a gun!", "you *** ** * ***!"},     // spaces inside a phrase stay
        {"ты ДУРАК.", "ты *****."},
        {"είσαι βλάκας", "είσαι βλάκας"},                // accents are not folded
        {"είσαι βλακας", "είσαι ******"},
        {"お前はバカだ", "お前は**だ"},
        {"naïve damn", "naïve ****"},
        {"**** service masked", "**** service masked"},  // left as the recogniser sent it
    });
}

TEST(WordFilter, RemoveDropsWithOneSpaceAndTheRecognisersMasks) {
    const CaptionRules rules(blocking(FilterMode::remove, {"damn", "darn it"}));
    expect_table(rules, {
        {"damn it", "it"},
        {"oh damn, it", "oh, it"},
        {"oh damn it", "oh it"},
        {"oh darn it!", "oh!"},
        {"damn damn damn", ""},
        {"what the **** is", "what the is"},
        {"what the f*** is", "what the is"},
        {"2*3", "2*3"},
        {"a * b", "a b"},
        {"お前はバカ**だ", "お前はバカだ"},
    });
}

TEST(WordFilter, RunsAfterTheReplacements) {
    VocabularySettings settings = blocking(FilterMode::mask, {"heck"});
    settings.replacements = {{"h e c k", "heck"}, {"heck", "what the heck"}};
    const CaptionRules rules(settings);
    expect_table(rules, {
        {"h e c k", "****"},
        {"heck", "what the ****"},
    });
}

TEST(WordFilter, OffChangesNothing) {
    VocabularySettings settings = blocking(FilterMode::off, {"damn"});
    const CaptionRules rules(settings);
    EXPECT_TRUE(rules.changes_nothing());
    EXPECT_EQ(shown(rules, "damn **** d"), "damn **** d");
    EXPECT_EQ(shown(rules, "dam", true), "dam");
    EXPECT_TRUE(CaptionRules(VocabularySettings{}).changes_nothing());
    EXPECT_FALSE(CaptionRules(blocking(FilterMode::remove, {})).changes_nothing());
}

// Every cut of a blocked word that a preview may end on: fewer than three letters show,
// three or more are held back until the next preview or the final says what they became,
// the whole word is masked. Never is a blocked word on screen.
TEST(PreviewHoldBack, BlockedWordsCutAtEveryLetter) {
    for (const FilterMode mode : {FilterMode::mask, FilterMode::remove}) {
        const CaptionRules rules(blocking(mode, {"damnation", "son of a gun", "негодяй", "ばかやろう"}));
        const std::string whole_shown = mode == FilterMode::mask ? "oh *********" : "oh";
        const std::vector<Case> cuts = {
            {"oh d", "oh d"},
            {"oh da", "oh da"},
            {"oh dam", "oh"},
            {"oh DAMN", "oh"},
            {"oh damna", "oh"},
            {"oh damnatio", "oh"},
            {"oh damnation", whole_shown},
            {"oh damnations", "oh damnations"},    // another word: not the start of a blocked one
            {"oh damp", "oh damp"},
            {"oh dam,", "oh"},
            {"dam", ""},
            {"the so", "the so"},
            {"the son", "the"},                    // a phrase's first word
            {"the son of", "the son of"},          // only the last word is held back
            {"ты него", "ты"},
            {"ты нег", "ты"},
            {"ты не", "ты не"},
            {"おいばか", "おいばか"},               // two letters: shown, like "da"
            {"おいばかや", "おい"},
            {"おいばかやろ", "おい"},
        };
        for (const auto& c : cuts) EXPECT_EQ(shown(rules, c.text, true), c.shown) << c.text;
        // The final is never held back.
        EXPECT_EQ(shown(rules, "oh dam", false), "oh dam");
    }
}

TEST(PreviewHoldBack, OnlyWhenFiltering) {
    VocabularySettings settings;
    settings.blocked = {"damnation"};
    EXPECT_EQ(shown(CaptionRules(settings), "oh dam", true), "oh dam");
    settings.replacements = {{"oh", "Oh"}};
    EXPECT_EQ(shown(CaptionRules(settings), "oh dam", true), "Oh dam");
}

}  // namespace
}  // namespace qm::vocabulary
