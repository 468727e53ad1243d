#pragma once

#include <cstddef>
#include <string_view>

// The little of Unicode that caption matching needs, without a locale or an outside library:
// UTF-8 decoding, simple case folding of the cased scripts, and what a code point is to a
// tokenizer.
namespace qm::vocabulary {

// The code point at `at`, moving `at` past it. A byte that does not start a valid sequence
// decodes as U+FFFD and moves one byte on, so any input can be walked.
char32_t next_code_point(std::string_view text, std::size_t& at);

// Code points (an invalid byte counts as one).
std::size_t code_point_count(std::string_view text);

// Unicode simple case folding for Latin (with its accented letters), Greek (final sigma
// included), Cyrillic, Armenian and the full-width Latin letters. Accents are not removed.
char32_t fold_case(char32_t cp);

enum class CharKind {
    space,  // white space
    word,   // a letter or digit of a script written with spaces between words
    mark,   // a combining mark: part of the letter before it
    unit,   // a letter of a script written without spaces (Chinese, Japanese, Thai, ...)
    star,   // '*', as a recogniser masks words with it
    other,  // punctuation, symbols, emoji
};
CharKind char_kind(char32_t cp);

}  // namespace qm::vocabulary
