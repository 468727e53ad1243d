/*
 * Parses a language code with at most one subtag and writes it back in its usual casing. Script
 * and region are told apart by length and kind of character alone; no list of registered codes is
 * consulted.
 */
#include "core/language_tag.h"

#include "core/text.h"

#include <algorithm>

namespace qm {
namespace {

bool all_letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string LanguageTag::text() const {
    std::string out = language;
    if (!script.empty()) out += "-" + script;
    if (!region.empty()) out += "-" + region;
    return out;
}

std::string LanguageTag::key() const { return ascii_lower(text()); }

std::optional<LanguageTag> parse_language_tag(std::string_view text) {
    LanguageTag tag;
    const auto dash = text.find('-');
    // Without a dash, substr with npos takes the whole text.
    const std::string_view language = text.substr(0, dash);
    if (language.size() < 2 || language.size() > 3 || !all_letters(language)) return std::nullopt;
    tag.language = ascii_lower(language);
    if (dash == std::string_view::npos) return tag;
    // Everything after the first dash is one subtag, so "zh-Hans-CN" leaves "Hans-CN", seven
    // characters, and is refused.
    const std::string_view subtag = text.substr(dash + 1);
    if (subtag.size() == 4 && all_letters(subtag)) {
        tag.script = ascii_lower(subtag);
        // All four characters are lower-case ASCII letters by now, so the offset turns "hans" into
        // "Hans".
        tag.script[0] = static_cast<char>(tag.script[0] - 'a' + 'A');
    } else if (subtag.size() == 2 && all_letters(subtag)) {
        tag.region = ascii_upper(subtag);
    } else if (subtag.size() == 3 && all_digits(subtag)) {
        tag.region = std::string(subtag);
    } else {
        return std::nullopt;
    }
    return tag;
}

}  // namespace qm
