/*
 * Turns arbitrary UTF-8 into text that fits a caption, in three steps that build on each other.
 * to_608 maps each decoded character, first by the repertoire test and then by the replacement
 * tables; wrap_lines breaks text into lines counted in characters; caption_text keeps the last
 * lines and trims them counted in bytes. caption_text does no mapping of its own, so its input
 * must already have been through to_608. No state is kept between calls.
 */
#include "obs/caption_608.h"

#include <algorithm>

#include "core/utf8.h"

namespace qm::obs {
namespace {

// Beyond printable ASCII: the characters OBS 29 encoded whole when each was sent between two
// letters and read back from the stream (everything else cut its row).
// Sorted: looked up by binary search.
constexpr char32_t kExtended[] = {
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A9, 0x00AB, 0x00AE, 0x00B0,
    0x00BB, 0x00BD, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7, 0x00C8,
    0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D1, 0x00D2, 0x00D3, 0x00D4,
    0x00D5, 0x00D6, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DF, 0x00E0, 0x00E1, 0x00E2,
    0x00E3, 0x00E4, 0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE,
    0x00EF, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA,
    0x00FB, 0x00FC, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2120, 0x2122, 0x250C,
    0x2510, 0x2514, 0x2518, 0x2588, 0x266A,
};

// One substitution. It matters only for code points outside the repertoire, because to_608 tests
// in_608_repertoire first.
struct Replacement {
    char32_t from;
    const char* to;  // UTF-8 in the repertoire; empty drops the character without a space
};

// Sorted by code point.
constexpr Replacement kReplacements[] = {
    {0x0009, " "},   {0x000A, " "},   {0x000B, " "},   {0x000C, " "},     {0x000D, " "},
    {0x0085, " "},   {0x00A7, ""},    {0x00AA, "a"},   {0x00AD, ""},      {0x00B1, "+/-"},
    {0x00B2, "2"},   {0x00B3, "3"},   {0x00B4, "'"},   {0x00B5, "u"},     {0x00B7, "."},
    {0x00B9, "1"},   {0x00BA, "o"},   {0x00BC, "1/4"}, {0x00BE, "3/4"},   {0x00C6, "AE"},
    {0x00D0, "D"},   {0x00D7, "x"},   {0x00DD, "Y"},   {0x00DE, "Th"},    {0x00E6, "ae"},
    {0x00F0, "d"},   {0x00FD, "y"},   {0x00FE, "th"},  {0x00FF, "y"},     {0x02BC, "\u2019"},
    {0x02C6, "^"},   {0x02DC, "~"},   {0x1680, " "},   {0x2000, " "},     {0x2001, " "},
    {0x2002, " "},   {0x2003, " "},   {0x2004, " "},   {0x2005, " "},     {0x2006, " "},
    {0x2007, " "},   {0x2008, " "},   {0x2009, " "},   {0x200A, " "},     {0x200B, ""},
    {0x200C, ""},    {0x200D, ""},    {0x2010, "-"},   {0x2011, "-"},     {0x2012, "-"},
    {0x2013, "-"},   {0x2015, "\u2014"}, {0x201A, ","}, {0x201B, "\u2018"}, {0x201E, "\u201C"},
    {0x201F, "\u201C"}, {0x2026, "..."}, {0x2028, " "}, {0x2029, " "},    {0x202F, " "},
    {0x2032, "'"},   {0x2033, "\""},  {0x2039, "<"},   {0x203A, ">"},     {0x205F, " "},
    {0x2060, ""},    {0x20AC, "EUR"}, {0x2212, "-"},   {0x3000, " "},     {0xFE63, "-"},
    {0xFEFF, ""},    {0xFF0D, "-"},
};

// Latin Extended-A (U+0100 to U+017F): the letter without its mark.
constexpr const char* kLatinExtendedA[128] = {
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o",
    "\u00D6", "\u00F6", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",
    "\u00DC", "\u00FC", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",
};

// Indexes the dense Latin Extended-A table directly and searches the sorted list for the rest.
// U+0141 gives index 0x41, or 65, which holds "L". A code point in neither table gives nullptr.
const char* replacement_for(char32_t cp) {
    if (cp >= 0x0100 && cp <= 0x017F) return kLatinExtendedA[cp - 0x0100];
    const auto it = std::lower_bound(std::begin(kReplacements), std::end(kReplacements), cp,
                                     [](const Replacement& r, char32_t c) { return r.from < c; });
    // lower_bound stops at the first entry not below cp, which may belong to a later code point,
    // so equality is checked as well.
    return it != std::end(kReplacements) && it->from == cp ? it->to : nullptr;
}

// Appends text already in the repertoire, keeping at most one space in a row.
void append_collapsed(std::string& out, std::string_view piece) {
    for (const char c : piece) {
        // An empty `out` counts as ending in a space, which trims leading spaces. Only the ASCII
        // space is tested: U+00A0 is in the repertoire and passes through uncollapsed.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
}

// Byte offset just past the first `count` characters of valid UTF-8.
std::size_t offset_of(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < text.size(); ++pos) {
        // Continuation bytes (10xxxxxx) do not start a character, so they are not counted. For
        // "né!" and a count of 2 the result is 3: one byte for "n" and two for "é".
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
        if (seen++ == count) return pos;
    }
    return text.size();
}

}  // namespace

bool in_608_repertoire(char32_t cp) {
    if (cp >= 0x20 && cp <= 0x7E) return true;
    return std::binary_search(std::begin(kExtended), std::end(kExtended), cp);
}

std::string to_608(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto cp = decode_utf8(utf8, pos);
        // Invalid input is skipped. The loop ends only because decode_utf8 moves pos forward even
        // when it yields nothing.
        if (!cp) continue;
        if (in_608_repertoire(*cp)) {
            std::string piece;
            append_utf8(piece, *cp);
            append_collapsed(out, piece);
        } else if (const char* replacement = replacement_for(*cp)) {
            append_collapsed(out, replacement);
        }
    }
    // append_collapsed lets through no second space, so removing one character trims the whole
    // end.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::vector<std::string> wrap_lines(std::string_view text, std::size_t columns) {
    std::vector<std::string> lines;
    // With zero columns the cutting loop below would take nothing from the word and never finish.
    if (columns == 0) return lines;
    std::string line;
    std::size_t line_length = 0;
    auto flush = [&] {
        if (line_length > 0) lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        line.clear();
        line_length = 0;
    };
    std::size_t start = 0;
    // start may equal the size after a trailing space; that last round sees an empty word, and
    // start then passes the size.
    while (start <= text.size()) {
        const auto end = std::min(text.find(' ', start), text.size());
        std::string_view word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        std::size_t length = count_code_points(word);
        // The extra 1 is the joining space: a line of 26 characters takes a word of 5 to reach 32,
        // but not one of 6.
        if (line_length > 0 && line_length + 1 + length <= columns) {
            line += ' ';
            line += word;
            line_length += 1 + length;
            continue;
        }
        flush();
        // A word longer than a line fills whole lines; its rest starts the next one.
        while (length > columns) {
            // The cut falls between characters, never inside one. With 32 columns a word of 70
            // gives two full lines and leaves 6 characters; a word of exactly 32 is not cut.
            const auto cut = offset_of(word, columns);
            lines.emplace_back(word.substr(0, cut));
            word.remove_prefix(cut);
            length -= columns;
        }
        line = std::string(word);
        line_length = length;
    }
    flush();
    return lines;
}

std::string caption_text(std::string_view text, std::size_t lines) {
    auto wrapped = wrap_lines(text);
    // The size test also keeps the iterator arithmetic in range. Zero lines erases everything and
    // gives an empty caption.
    if (wrapped.size() > lines) wrapped.erase(wrapped.begin(), wrapped.end() - static_cast<std::ptrdiff_t>(lines));
    std::size_t total = 0;
    for (const auto& line : wrapped) total += line.size();
    // The newlines that join the lines count towards the limit. Four full ASCII lines make 4 * 32
    // + 3 = 131 bytes, three too many.
    if (!wrapped.empty()) total += wrapped.size() - 1;
    while (total > kCaptionBytes && !wrapped.empty()) {
        std::string& oldest = wrapped.front();
        const std::size_t before = oldest.size();
        if (const auto space = oldest.find(' '); space != std::string::npos) {
            oldest.erase(0, space + 1);
        } else {
            // One word: drop characters from its start until the whole fits.
            std::size_t cut = 0;
            // Moves on by whole characters, so the cut can free a byte or two more than needed but
            // leaves valid UTF-8.
            while (cut < oldest.size() && total - cut > kCaptionBytes) {
                ++cut;
                while (cut < oldest.size() && (static_cast<unsigned char>(oldest[cut]) & 0xC0) == 0x80) ++cut;
            }
            oldest.erase(0, cut);
        }
        total -= before - oldest.size();
        if (oldest.empty()) {
            wrapped.erase(wrapped.begin());
            // The newline that followed the removed line goes with it; a last remaining line had
            // none.
            if (!wrapped.empty()) total -= 1;
        }
    }
    std::string out;
    for (const auto& line : wrapped) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace qm::obs
