#pragma once

#include <string>
#include <string_view>

// Text helpers that change or compare only the ASCII letters, whatever the locale, so they
// are safe on any byte (UTF-8 included).
namespace qm {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when they differ only in the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace qm
