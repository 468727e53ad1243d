/*
 * Scores a transcript by the word edits that separate it from a reference. Both texts go through
 * the same normalisation, which spells numbers out, so "27" and "twenty seven" compare equal. The
 * resulting word lists are then compared by Levenshtein distance, and the counts can be added up
 * over several clips before a percentage is taken.
 */
#include "support/word_error_rate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace qm::test {
namespace {

constexpr std::array<const char*, 20> kOnes = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
    "nineteen"};
// Indexed by the tens digit. The first two stay empty because numbers under 20 come from kOnes.
constexpr std::array<const char*, 10> kTens = {"", "", "twenty", "thirty", "forty", "fifty",
                                               "sixty", "seventy", "eighty", "ninety"};

// Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 character in one piece.
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Takes 0 to 999: 342 gives "three hundred forty two". A round hundred returns early, or 300 would
// end in "zero".
void below_thousand(unsigned n, std::vector<std::string>& out) {
    if (n >= 100) {
        out.emplace_back(kOnes[n / 100]);
        out.emplace_back("hundred");
        n %= 100;
        if (n == 0) return;
    }
    if (n < 20) {
        out.emplace_back(kOnes[n]);
    } else {
        out.emplace_back(kTens[n / 10]);
        if (n % 10 != 0) out.emplace_back(kOnes[n % 10]);
    }
}

// Up to 999,999,999,999; longer digit runs are read one digit at a time (phone numbers,
// serials), which is how they are spoken anyway.
void cardinal(std::string_view digits, std::vector<std::string>& out) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Twelve digits are the most the scales below can name, since the billions then stay under
    // 1000 as below_thousand needs.
    if (digits.size() > 12) {
        for (const char d : digits) out.emplace_back(kOnes[d - '0']);
        return;
    }
    std::uint64_t n = 0;
    for (const char d : digits) n = n * 10 + static_cast<unsigned>(d - '0');
    if (n == 0) {
        out.emplace_back("zero");
        return;
    }
    constexpr std::array<std::pair<std::uint64_t, const char*>, 3> scales = {
        {{1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}}};
    // Peels off one group of three digits at a time and passes over empty ones: 1,002,000 becomes
    // "one million two thousand".
    for (const auto& [scale, name] : scales) {
        if (n >= scale) {
            below_thousand(static_cast<unsigned>(n / scale), out);
            out.emplace_back(name);
            n %= scale;
        }
    }
    if (n > 0) below_thousand(static_cast<unsigned>(n), out);
}

// Exactly three digits at text[pos], then no digit.
bool thousands_group_follows(std::string_view text, std::size_t pos) {
    if (pos + 3 > text.size()) return false;
    for (std::size_t i = pos; i < pos + 3; ++i) {
        if (!is_digit(text[i])) return false;
    }
    // A fourth digit means the comma was no thousands separator, so "1,2345" is read as 1 and then
    // 2345.
    return pos + 3 == text.size() || !is_digit(text[pos + 3]);
}

// A number starting at text[pos]: digits, thousands groups after commas, a decimal part.
std::size_t read_number(std::string_view text, std::size_t pos, std::vector<std::string>& out) {
    std::string digits;
    while (pos < text.size()) {
        if (is_digit(text[pos])) {
            digits += text[pos++];
        } else if (text[pos] == ',' && thousands_group_follows(text, pos + 1)) {
            pos += 1;  // a thousands separator: the next three digits join the number
        } else {
            break;
        }
    }
    cardinal(digits, out);
    if (pos + 1 < text.size() && text[pos] == '.' && is_digit(text[pos + 1])) {
        out.emplace_back("point");
        for (++pos; pos < text.size() && is_digit(text[pos]); ++pos) out.emplace_back(kOnes[text[pos] - '0']);
    }
    return pos;
}

}  // namespace

std::vector<std::string> normalized_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is emptied before the next word.
        word.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (is_letter(c)) {
            word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            ++pos;
        } else if (is_digit(c)) {
            // Ends a word that runs straight into a number: "mp3" becomes "mp" and "three".
            flush();
            pos = read_number(text, pos, words);
        } else if (c == '\'' && !word.empty() && pos + 1 < text.size() &&
                   is_letter(static_cast<unsigned char>(text[pos + 1]))) {
            ++pos;  // inside a word: "don't" is one word
        } else {
            flush();
            if (c == '%') words.emplace_back("percent");
            ++pos;
        }
    }
    flush();
    return words;
}

double WordErrors::rate_percent() const {
    // Without reference words there is nothing to divide by, so any inserted word counts as
    // infinitely wrong.
    if (reference_words == 0) return errors == 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return 100.0 * static_cast<double>(errors) / static_cast<double>(reference_words);
}

// Adds counts, not rates, so longer texts weigh more: 1 error in 2 words and 1 in 8 make 20%, not
// the mean of 50% and 12.5%.
WordErrors& WordErrors::operator+=(const WordErrors& other) {
    errors += other.errors;
    reference_words += other.reference_words;
    return *this;
}

WordErrors word_errors(std::string_view reference, std::string_view hypothesis) {
    const auto ref = normalized_words(reference);
    const auto hyp = normalized_words(hypothesis);
    // One row of the Levenshtein table at a time.
    std::vector<std::size_t> row(hyp.size() + 1);
    // Before any reference word is read, reaching j hypothesis words takes j insertions.
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        // Holds the previous row's value one column to the left, which the loop has already
        // overwritten in row.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            const std::size_t above = row[j];
            // The three choices are a deletion, an insertion, and a match or substitution. "one
            // two three" against "one too three four" ends at 2: one substitution and one
            // insertion.
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return {row[hyp.size()], ref.size()};
}

}  // namespace qm::test
