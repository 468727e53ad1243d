/*
 * Decodes, folds and classes single code points, with no state between calls. next_code_point() is
 * the step by which a text is walked; fold_case() and char_kind() then take the code point it
 * returns. Both are chains of range tests in which the first hit decides, so the order of the
 * tests is part of the result and a new range has to go before any wider one that contains it.
 */
#include "vocabulary/unicode_text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/utf8.h"

namespace qm::vocabulary {
namespace {

// char_kind() classes this one as other, so a broken byte ends a word just as punctuation does.
constexpr char32_t kReplacement = 0xFFFD;

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Pairs whose capital is the even code point of the two.
char32_t even_capital(char32_t c) { return (c & 1) ? c : c + 1; }
// Pairs whose capital is the odd code point of the two.
char32_t odd_capital(char32_t c) { return (c & 1) ? c + 1 : c; }

// Single foldings that follow no pattern, sorted by capital.
constexpr std::array<std::pair<char32_t, char32_t>, 75> kIrregular{{
    {0x00B5, 0x03BC}, {0x0178, 0x00FF}, {0x017F, 0x0073}, {0x0181, 0x0253}, {0x0186, 0x0254},
    {0x0189, 0x0256}, {0x018A, 0x0257}, {0x018E, 0x01DD}, {0x018F, 0x0259}, {0x0190, 0x025B},
    {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268}, {0x019C, 0x026F},
    {0x019D, 0x0272}, {0x019F, 0x0275}, {0x01A6, 0x0280}, {0x01A9, 0x0283}, {0x01AE, 0x0288},
    {0x01B1, 0x028A}, {0x01B2, 0x028B}, {0x01B7, 0x0292}, {0x01C4, 0x01C6}, {0x01C5, 0x01C6},
    {0x01C7, 0x01C9}, {0x01C8, 0x01C9}, {0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01F1, 0x01F3},
    {0x01F2, 0x01F3}, {0x01F6, 0x0195}, {0x01F7, 0x01BF}, {0x0220, 0x019E}, {0x023A, 0x2C65},
    {0x023D, 0x019A}, {0x023E, 0x2C66}, {0x0243, 0x0180}, {0x0244, 0x0289}, {0x0245, 0x028C},
    {0x0345, 0x03B9}, {0x037F, 0x03F3}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE},
    {0x038A, 0x03AF}, {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE}, {0x03C2, 0x03C3},
    {0x03CF, 0x03D7}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0},
    {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F4, 0x03B8}, {0x03F5, 0x03B5}, {0x03F9, 0x03F2},
    {0x03FD, 0x037B}, {0x03FE, 0x037C}, {0x03FF, 0x037D}, {0x04C0, 0x04CF}, {0x1E9B, 0x1E61},
    {0x1E9E, 0x00DF}, {0x1FBE, 0x03B9}, {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},
    {0x2132, 0x214E}, {0x2C62, 0x026B}, {0x2C63, 0x1D7D}, {0x2C64, 0x027D}, {0x2C6D, 0x0251},
}};

// Greek capitals with breathings and accents that fold to another row.
constexpr std::array<std::pair<char32_t, char32_t>, 25> kGreekExtended{{
    {0x1FB8, 0x1FB0}, {0x1FB9, 0x1FB1}, {0x1FBA, 0x1F70}, {0x1FBB, 0x1F71}, {0x1FBC, 0x1FB3},
    {0x1FC8, 0x1F72}, {0x1FC9, 0x1F73}, {0x1FCA, 0x1F74}, {0x1FCB, 0x1F75}, {0x1FCC, 0x1FC3},
    {0x1FD8, 0x1FD0}, {0x1FD9, 0x1FD1}, {0x1FDA, 0x1F76}, {0x1FDB, 0x1F77}, {0x1FE8, 0x1FE0},
    {0x1FE9, 0x1FE1}, {0x1FEA, 0x1F7A}, {0x1FEB, 0x1F7B}, {0x1FEC, 0x1FE5}, {0x1FF8, 0x1F78},
    {0x1FF9, 0x1F79}, {0x1FFA, 0x1F7C}, {0x1FFB, 0x1F7D}, {0x1FFC, 0x1FF3}, {0x1FBE, 0x03B9},
}};

// `out` is written only on a hit. The scan is linear and does not rely on the order of the table,
// which matters for kGreekExtended, whose last entry is out of order.
template <std::size_t N>
bool lookup(const std::array<std::pair<char32_t, char32_t>, N>& table, char32_t c, char32_t& out) {
    for (const auto& [capital, folded] : table) {
        if (capital == c) {
            out = folded;
            return true;
        }
    }
    return false;
}

char32_t fold_latin_extended(char32_t c) {
    // This must come before the pair ranges: U+0130 lies in the first of them and would turn into
    // U+0131.
    if (c == 0x0130 || c == 0x0131 || c == 0x0138 || c == 0x0149) return c;  // no simple folding
    // Small letters of a pair come back as they are: U+0100 becomes U+0101, and U+0101 stays.
    if (in(c, 0x0100, 0x0137) || in(c, 0x014A, 0x0177)) return even_capital(c);
    // Here the parity is the other way round: U+0139 becomes U+013A. Using the wrong helper would
    // leave the capitals alone and shift the small letters to the next pair.
    if (in(c, 0x0139, 0x0148) || in(c, 0x0179, 0x017E)) return odd_capital(c);
    if (in(c, 0x0182, 0x0185) || in(c, 0x01A0, 0x01A5) || c == 0x01F4 || in(c, 0x01DE, 0x01EF) ||
        in(c, 0x01F8, 0x021F) || in(c, 0x0222, 0x0233) || in(c, 0x0246, 0x024F)) {
        return even_capital(c);
    }
    // Lone capitals whose small letter is the next code point. They are listed one by one because
    // their parity differs: U+0187 is odd, U+0198 even.
    if (c == 0x0187 || c == 0x018B || c == 0x0191 || c == 0x0198 || c == 0x01A7 || c == 0x01AC ||
        c == 0x01AF || c == 0x01B3 || c == 0x01B5 || c == 0x01B8 || c == 0x01BC || c == 0x023B ||
        c == 0x0241) {
        return c + 1;
    }
    if (in(c, 0x01CD, 0x01DC)) return odd_capital(c);
    return c;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& at) {
    // The loops over a text end only because each call moves `at` forward, also when nothing valid
    // was decoded.
    return decode_utf8(text, at).value_or(kReplacement);
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    // Marks count as well: an "e" followed by a combining accent gives 2, the ready-made accented
    // letter 1.
    for (std::size_t at = 0; at < text.size(); ++count) next_code_point(text, at);
    return count;
}

// One code point goes in and one comes out, so no text grows in code points by folding: U+1E9E
// becomes U+00DF, not "ss". A code point without a rule is returned unchanged.
char32_t fold_case(char32_t c) {
    if (c < 0x80) return in(c, 'A', 'Z') ? c + 32 : c;
    char32_t folded = c;
    // The table is asked before the blocks below because each of them returns for its whole range:
    // U+00B5 would otherwise stop at the next line unfolded instead of becoming U+03BC.
    if (lookup(kIrregular, c, folded)) return folded;
    // U+00D7, the multiplication sign, sits among the capitals and has to be left out, or it would
    // become the division sign U+00F7.
    if (c < 0x100) return (in(c, 0xC0, 0xDE) && c != 0xD7) ? c + 32 : c;
    if (c < 0x250) return fold_latin_extended(c);
    if (c < 0x370) return c;
    if (c < 0x400) {  // Greek
        // U+03A2 between the two ranges is not assigned. The final sigma U+03C2 has already become
        // U+03C3 through the table, the same as a capital sigma does here.
        if (in(c, 0x0391, 0x03A1) || in(c, 0x03A3, 0x03AB)) return c + 32;
        if (c == 0x0370 || c == 0x0372 || c == 0x0376 || c == 0x03F7 || c == 0x03FA) return c + 1;
        if (in(c, 0x03D8, 0x03EF)) return even_capital(c);
        return c;
    }
    if (c < 0x530) {  // Cyrillic
        // The two capital rows have different distances: U+0400 goes to U+0450, U+0410 to U+0430.
        if (in(c, 0x0400, 0x040F)) return c + 80;
        if (in(c, 0x0410, 0x042F)) return c + 32;
        if (in(c, 0x0460, 0x0481) || in(c, 0x048A, 0x04BF) || in(c, 0x04D0, 0x052F)) return even_capital(c);
        // U+04C0 stands alone and is in the table, which shifts the pairs after it to odd
        // capitals, up to U+04CE.
        if (in(c, 0x04C1, 0x04CE)) return odd_capital(c);
        return c;
    }
    if (in(c, 0x0531, 0x0556)) return c + 48;  // Armenian
    if (in(c, 0x10A0, 0x10C5) || c == 0x10C7 || c == 0x10CD) return c + 0x1C60;  // Georgian
    if (in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF)) return even_capital(c);
    if (in(c, 0x1F00, 0x1FFF)) {  // Greek with accents: capitals sit 8 above their small letters
        // These capitals do not sit 8 above their small letters, so they must be caught before the
        // row rule: U+1FBA goes to U+1F70.
        if (lookup(kGreekExtended, c, folded)) return folded;
        const char32_t column = c & 0xF;
        const char32_t row = c & 0xFFF0;
        const bool capital_row = row == 0x1F00 || row == 0x1F10 || row == 0x1F20 || row == 0x1F30 ||
                                 row == 0x1F40 || row == 0x1F60 || row == 0x1F80 || row == 0x1F90 ||
                                 row == 0x1FA0;
        // The last hex digit is the column: U+1F08 is column 8 of row U+1F00 and becomes U+1F00.
        // Columns 0 to 7 are already small.
        if (capital_row && column >= 8) return c - 8;
        // In this row only the odd columns hold capitals: U+1F59 becomes U+1F51, while U+1F58 is
        // unassigned and stays.
        if (row == 0x1F50 && column >= 8 && (column & 1)) return c - 8;
        return c;
    }
    // char_kind() classes Roman numerals and circled letters as other, so their folding shows in
    // gap keys, not in token keys.
    if (in(c, 0x2160, 0x216F)) return c + 16;  // Roman numerals
    if (in(c, 0x24B6, 0x24CF)) return c + 26;  // circled letters
    if (in(c, 0x2C00, 0x2C2F)) return c + 48;  // Glagolitic
    if (in(c, 0x2C80, 0x2CE3)) return even_capital(c);  // Coptic
    if (in(c, 0xA640, 0xA66D) || in(c, 0xA680, 0xA69B)) return even_capital(c);
    if (in(c, 0xFF21, 0xFF3A)) return c + 32;  // full-width Latin
    return c;
}

CharKind char_kind(char32_t c) {
    if (c < 0x80) {
        if (c == ' ' || in(c, 0x09, 0x0D)) return CharKind::space;
        if (c == '*') return CharKind::star;
        if (in(c, '0', '9') || in(c, 'A', 'Z') || in(c, 'a', 'z')) return CharKind::word;
        // Apostrophe and hyphen land here too, so "don't" makes the two tokens "don" and "t" with
        // the apostrophe as their gap.
        return CharKind::other;
    }
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) || c == 0x2028 ||
        c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000) {
        return CharKind::space;
    }
    if (c < 0x100) {
        // Ordinal signs, superscript digits, the micro sign and fractions count as word
        // characters; the remaining signs below U+00C0 do not.
        if (c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
            in(c, 0xBC, 0xBE)) {
            return CharKind::word;
        }
        if (c < 0xC0 || c == 0xD7 || c == 0xF7) return CharKind::other;
        return CharKind::word;
    }
    // Combining marks (general, Cyrillic, Hebrew, Arabic, extended, for symbols, half marks).
    if (in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0591, 0x05BD) || c == 0x05BF ||
        c == 0x05C1 || c == 0x05C2 || c == 0x05C4 || c == 0x05C5 || c == 0x05C7 ||
        in(c, 0x0610, 0x061A) || in(c, 0x064B, 0x065F) || c == 0x0670 || in(c, 0x06D6, 0x06DC) ||
        in(c, 0x06DF, 0x06E4) || in(c, 0x06E7, 0x06E8) || in(c, 0x06EA, 0x06ED) ||
        in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) ||
        in(c, 0xFE20, 0xFE2F) || c == 0x0E31 || in(c, 0x0E34, 0x0E3A) || in(c, 0x0E47, 0x0E4E) ||
        c == 0x0EB1 || in(c, 0x0EB4, 0x0EBC) || in(c, 0x0EC8, 0x0ECD) || in(c, 0x3099, 0x309A)) {
        // Marks are settled before the ranges of scripts without spaces: the Thai vowel sign
        // U+0E31 lies inside U+0E00 to U+0EFF and would otherwise become a token of its own.
        return CharKind::mark;
    }
    // Punctuation and symbols of the scripts in use.
    if (c == 0x037E || c == 0x0387 || in(c, 0x055A, 0x055F) || c == 0x0589 || c == 0x058A ||
        c == 0x05BE || c == 0x05C0 || c == 0x05C3 || c == 0x05C6 || c == 0x05F3 || c == 0x05F4 ||
        in(c, 0x0600, 0x060F) || c == 0x061B || in(c, 0x061D, 0x061F) || in(c, 0x066A, 0x066D) ||
        c == 0x06D4 || c == 0x0964 || c == 0x0965 || c == 0x0970 || c == 0x0E3F || c == 0x0E4F ||
        c == 0x0E5A || c == 0x0E5B || in(c, 0x2000, 0x2BFF) || in(c, 0x2E00, 0x2E7F) ||
        in(c, 0x3000, 0x3004) || in(c, 0x3008, 0x3020) || c == 0x3030 || c == 0x303D ||
        c == 0x30FB || in(c, 0xFE00, 0xFE1F) || in(c, 0xFE30, 0xFE6F) || in(c, 0xFF01, 0xFF0F) ||
        in(c, 0xFF1A, 0xFF20) || in(c, 0xFF3B, 0xFF40) || in(c, 0xFF5B, 0xFF65) ||
        in(c, 0xFFF0, 0xFFFF) || in(c, 0x1F000, 0x1FAFF) || in(c, 0xE0000, 0xE007F)) {
        // This too must precede the unit ranges, which contain some of these signs, such as U+0E3F
        // and U+30FB.
        return CharKind::other;
    }
    // Scripts written without spaces between words.
    if (in(c, 0x0E00, 0x0EFF) || in(c, 0x1000, 0x109F) || in(c, 0x1780, 0x17FF) ||
        in(c, 0x2E80, 0x2FDF) || in(c, 0x3005, 0x3007) || in(c, 0x3021, 0x302F) ||
        in(c, 0x3031, 0x3035) || in(c, 0x3038, 0x303C) || in(c, 0x3040, 0x30FF) ||
        in(c, 0x3100, 0x312F) || in(c, 0x31A0, 0x31FF) || in(c, 0x3400, 0x4DBF) ||
        in(c, 0x4E00, 0x9FFF) || in(c, 0xF900, 0xFAFF) || in(c, 0xFF66, 0xFF9F) ||
        in(c, 0x20000, 0x3134F)) {
        return CharKind::unit;
    }
    // Whatever no range above names is a word character, so letters of an unlisted script still
    // form tokens.
    return CharKind::word;
}

}  // namespace qm::vocabulary
