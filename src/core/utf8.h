#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The code point that starts at `pos` (which must be inside `text`), moving `pos` past it.
// A byte that does not start a valid, shortest sequence of a scalar value (truncated,
// overlong, a surrogate, above U+10FFFF) gives nullopt and moves `pos` one byte on, so
// any input can be walked; each caller chooses what an invalid byte becomes.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Whether `text` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// Code points in valid UTF-8 (bytes that start one).
std::size_t count_code_points(std::string_view text);

// Appends `cp` (a scalar value) encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace qm
