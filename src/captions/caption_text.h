#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text rules shared by every caption format: one clean line of words, measured in
// characters (code points), and broken into lines and cues at word boundaries.
namespace qm::captions {

inline constexpr std::size_t kMaxLineChars = 42;
inline constexpr std::size_t kMaxCueLines = 2;

// Runs of white space and control characters (line breaks included) become one blank, the
// ends are trimmed, invalid UTF-8 becomes U+FFFD, and "-->" is shortened until none is left:
// no format can then see a blank line, a cue boundary or a timing line inside a text.
std::string clean_caption_text(std::string_view text);

// Characters as a reader counts them: UTF-8 code points.
std::size_t char_count(std::string_view utf8);

// Splits a cleaned text into the line groups of successive cues: each group has at most
// kMaxCueLines lines of at most kMaxLineChars characters, broken between words. A word
// longer than a line is cut. The cues of one text hold about the same number of characters.
std::vector<std::vector<std::string>> split_into_cues(std::string_view cleaned);

}  // namespace qm::captions
