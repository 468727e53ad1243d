/*
 * Sorts a code point into letter, number, white space or other. ASCII is settled by plain
 * comparisons; above it, white space is tested by a switch, then the letter and number tables are
 * searched in turn. No state is kept between calls.
 */
#include "whisper/unicode_classes.h"

#include <algorithm>

#include "whisper/unicode_classes_table.h"

namespace qm::whisper {
namespace {

bool in_ranges(char32_t cp, const unicode_table::CodePointRange* ranges, std::size_t count) {
    const auto* end = ranges + count;
    // Finds the first range that starts after cp, so only the one before it can hold cp. With
    // ranges 10-20 and 30-40, 25 stops at the second and fails against 20. Below the first range
    // there is none before.
    const auto* it = std::upper_bound(ranges, end, cp,
                                      [](char32_t value, const auto& r) { return value < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

CharClass classify(char32_t cp) {
    if (cp < 0x80) {
        // The common case, without a search.
        if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return CharClass::letter;
        if (cp >= '0' && cp <= '9') return CharClass::number;
        return is_white_space(cp) ? CharClass::space : CharClass::other;
    }
    if (is_white_space(cp)) return CharClass::space;
    if (in_ranges(cp, unicode_table::letters, unicode_table::letter_count)) return CharClass::letter;
    if (in_ranges(cp, unicode_table::numbers, unicode_table::number_count)) return CharClass::number;
    return CharClass::other;
}

}  // namespace qm::whisper
