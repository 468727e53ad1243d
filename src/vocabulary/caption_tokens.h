#pragma once

#include "vocabulary/unicode_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::vocabulary {

// One matchable piece of a text: a word (letters and digits of a spaced script, with their
// marks), one letter of a script written without spaces, or a run of '*'.
struct Token {
    enum class Kind { word, unit, star };
    Kind kind = Kind::word;
    std::size_t begin = 0;  // bytes of the text
    std::size_t end = 0;
    std::string key;        // case-folded
    std::uint32_t letters = 0;  // code points other than marks
};

// A text cut into tokens. What lies between two tokens (white space, punctuation, emoji) is
// their gap; a phrase matches only where the text's gaps equal the phrase's gaps, white
// space of any length counting as one space (and as nothing beside a letter of a script
// without spaces), punctuation compared as it is.
struct TokenizedText {
    std::string_view text;
    std::vector<Token> tokens;
    // For every token but the first: its gap to the previous token and its own key, the
    // step a phrase takes to reach it.
    std::vector<std::string> steps;

    const std::string& step(std::size_t index) const { return steps[index]; }
};

TokenizedText tokenize(std::string_view text);

// The step key from one token to the next across `gap`.
std::string step_key(std::string_view gap, Token::Kind before, Token::Kind after, std::string_view key);

}  // namespace qm::vocabulary
