/*
 * Checks how text is cut into word pieces, first on short cases with known results and then on a
 * long mixed text whose pieces must join back to the input.
 */
#include "whisper/word_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::whisper {
namespace {

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    for (auto p : split_words(text)) out.emplace_back(p);
    return out;
}

TEST(WordSplitter, SplitsAsTheGpt2PatternDoes) {
    // Expected pieces as the reference pattern gives them.
    const struct {
        // A space run gives its last space to the next word, so two spaces before "a" become " "
        // and " a"; a newline is never attached that way. Contractions match in lower case only:
        // 'S splits.
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"it's  a\n\ndog", {"it", "'s", " ", " a", "\n", "\n", "dog"}},
        {"a  b", {"a", " ", " b"}},
        {" \n x", {" \n", " x"}},
        {"x   ", {"x", "   "}},
        {"don't 'S", {"don", "'t", " '", "S"}},
        {"we're they've I'll he'd I'm", {"we", "'re", " they", "'ve", " I", "'ll", " he", "'d", " I", "'m"}},
        {"3.14abc", {"3", ".", "14", "abc"}},
        {"ü日本 語", {"ü日本", " 語"}},
        {"tab\tx", {"tab", "\t", "x"}},
        {"a\u00a0b", {"a", "\u00a0", "b"}},
        {"  \u3000日", {"  ", "\u3000", "日"}},
        {"٣٤ Ⅻ", {"٣٤", " Ⅻ"}},
        {"...!? x", {"...!?", " x"}},
        {"\xFF\xFEz", {"\xFF\xFE", "z"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.pieces) << c.text;
}

TEST(WordSplitter, PiecesCoverTheInputExactly) {
    std::string text;
    // Every seventh round, starting with 0, adds a UTF-8 sequence cut short after two bytes.
    for (int i = 0; i < 20000; ++i) text += i % 7 ? "word's 12 ,  \n" : "\xE2\x82 日本\t";
    std::string joined;
    for (auto p : split_words(text)) {
        EXPECT_FALSE(p.empty());
        joined += p;
    }
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace qm::whisper
