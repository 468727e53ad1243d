#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// The words of a transcript as they are compared. Plainly and nothing more:
//  - ASCII letters lower-cased; bytes above 0x7F (other scripts) are kept as letters;
//  - an apostrophe inside a word is dropped ("don't" → "dont"); every other character that
//    is not a letter or digit separates words ("riverbank." → "riverbank", "well-known" →
//    "well known");
//  - a number written in digits, with or without thousands commas, becomes its English
//    cardinal words without "and" ("27" → "twenty seven", "1,300" → "one thousand three
//    hundred"); a decimal point is read "point" and the digits after it one by one; a
//    percent sign is "percent". Words are never turned into digits, so a transcript is
//    compared against the words spoken, numbers spelt out.
std::vector<std::string> normalized_words(std::string_view text);

// Word-level edit distance (substitutions + deletions + insertions) against the reference.
struct WordErrors {
    std::size_t errors = 0;
    std::size_t reference_words = 0;

    // errors / reference_words, as a percentage; 0 when both are empty.
    double rate_percent() const;
    WordErrors& operator+=(const WordErrors& other);
};

WordErrors word_errors(std::string_view reference, std::string_view hypothesis);

}  // namespace qm::test
