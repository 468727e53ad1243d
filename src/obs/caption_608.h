#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::obs {

// What OBS does with a caption: it encodes broadcast closed captions (CEA-608), whose cells
// hold only a small repertoire (basic Latin, a few symbols, Western European letters). A
// character it cannot encode leaves an empty cell and cuts the rest of its row off, it keeps
// at most 128 bytes and it word-wraps at 32 columns. These rules make text OBS shows whole.

inline constexpr std::size_t kCaptionColumns = 32;
inline constexpr std::size_t kCaptionBytes = 128;

// The text in the 608 repertoire: kept characters as they are, common others transliterated
// ("…" to "...", dashes to "-", odd spaces to a space), the rest (emoji, CJK, invalid UTF-8,
// control characters) dropped. Runs of spaces become one and the ends are trimmed, so a
// dropped word leaves no double space.
std::string to_608(std::string_view utf8);

// True when OBS encodes the code point in one cell.
bool in_608_repertoire(char32_t code_point);

// Greedy word wrap into lines of at most `columns` characters (code points); a word is broken
// only when it is longer than a line. Words are separated by single spaces.
std::vector<std::string> wrap_lines(std::string_view text, std::size_t columns = kCaptionColumns);

// One caption for OBS from recent text (already in the repertoire): its last `lines` lines
// of 32 columns joined with "\n", at most 128 bytes. When the lines are longer, the oldest
// line loses words from its start (characters, for a single word), never the newest.
std::string caption_text(std::string_view text, std::size_t lines);

}  // namespace qm::obs
