/*
 * Checks how transcripts are scored against a reference: text is first normalised to plain
 * lowercase words, then the fewest word edits between the two lists are counted, and the counts of
 * several pairs are added up before a rate is taken. Each stage has its own test, and the later
 * ones rely on the normalisation of the first.
 */
#include "support/word_error_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qm::test {
namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST(WordErrorRate, NormalisesCasePunctuationAndNumbers) {
    struct Case {
        const char* text;
        const char* words;
    };
    // An apostrophe vanishes without splitting its word, while a hyphen splits it. Numbers become
    // words, so "1,300" and "1300" agree, but a 13-digit number is read digit by digit.
    const Case cases[] = {
        {"The quick, brown fox.", "the quick brown fox"},
        {"  Don't STOP!  ", "dont stop"},
        {"'quoted' words", "quoted words"},
        {"river-bank", "river bank"},
        {"27 people", "twenty seven people"},
        {"300 chairs and 0 tables", "three hundred chairs and zero tables"},
        {"1,300 or 1300", "one thousand three hundred or one thousand three hundred"},
        {"2,000,017", "two million seventeen"},
        {"3.5%", "three point five percent"},
        {"15 11 100", "fifteen eleven one hundred"},
        {"In 1999,", "in one thousand nine hundred ninety nine"},
        {"1,23", "one twenty three"},  // not a thousands group
        {"call 5551234567890", "call five five five one two three four five six seven eight nine zero"},
        {"Mén Ferrier", "m\xC3\xA9n ferrier"},
        {"", ""},
        {"... !?", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(normalized_words(c.text)), c.words) << c.text;
}

TEST(WordErrorRate, CountsSubstitutionsDeletionsAndInsertions) {
    struct Case {
        const char* reference;
        const char* hypothesis;
        std::size_t errors;
    };
    // Edits are the cheapest mix: moving "the" to the end costs one deletion and one insertion,
    // not four substitutions. In the last case x and y are inserted and c is deleted, which makes
    // 3.
    const Case cases[] = {
        {"the quick brown fox", "The quick brown fox.", 0},
        {"the quick brown fox", "the quick round fox", 1},
        {"the quick brown fox", "the brown fox", 1},
        {"the quick brown fox", "the quick brown fox jumps", 1},
        {"the quick brown fox", "quick brown fox the", 2},
        {"the quick brown fox", "", 4},
        {"twenty seven people", "27 people", 0},
        {"near the river bank", "near the riverbank", 2},  // one substitution, one deletion
        {"a b c d e", "x a b d e y", 3},
    };
    for (const auto& c : cases) {
        const auto e = word_errors(c.reference, c.hypothesis);
        EXPECT_EQ(e.errors, c.errors) << c.reference << " / " << c.hypothesis;
        // The divisor counts words after normalisation, and of the reference only, so what the
        // hypothesis adds or drops cannot change it.
        EXPECT_EQ(e.reference_words, normalized_words(c.reference).size());
    }
}

// Summing first weights each pair by its length: 1 error in 10 words is 10%, where the mean of the
// two rates, 25% and 0%, would be 12.5%.
TEST(WordErrorRate, RateOverASetIsTotalErrorsOverTotalWords) {
    WordErrors total;
    total += word_errors("one two three four", "one two three");  // 1 of 4
    total += word_errors("a b c d e f", "a b c d e f");           // 0 of 6
    EXPECT_EQ(total.errors, 1U);
    EXPECT_EQ(total.reference_words, 10U);
    EXPECT_DOUBLE_EQ(total.rate_percent(), 10.0);
    // With no reference words the rate is 0 if there are no errors either, and infinite once there
    // are some; neither case may give NaN.
    EXPECT_DOUBLE_EQ(WordErrors{}.rate_percent(), 0.0);
    EXPECT_TRUE(std::isinf(word_errors("", "hallucinated words").rate_percent()));
}

}  // namespace
}  // namespace qm::test
