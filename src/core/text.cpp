/*
 * Changes case byte by byte, shifting only A-Z or a-z, so the length stays the same and bytes
 * above 0x7F pass through.
 */
#include "core/text.h"

#include <algorithm>

namespace qm {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Given both ends, std::equal also requires equal lengths, so a prefix does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace qm
