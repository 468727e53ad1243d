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
// their gap; a phrase matches only where the text's gaps equal the phrase's gaps (see
// gap_key()).
struct TokenizedText {
    std::string_view text;
    std::vector<Token> tokens;

    // The gap before token `index` (> 0).
    std::string_view gap(std::size_t index) const {
        return text.substr(tokens[index - 1].end, tokens[index].begin - tokens[index - 1].end);
    }
    // The gap before token `index` as phrases compare it.
    std::string gap_key(std::size_t index) const;
};

TokenizedText tokenize(std::string_view text);

// White space of any length counts as one space, and as nothing beside a letter of a script
// without spaces (where it may or may not be written); punctuation counts as it is, case
// folded, its apostrophes as one.
std::string gap_key(std::string_view gap, Token::Kind before, Token::Kind after);

}  // namespace qm::vocabulary
