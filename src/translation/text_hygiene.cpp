/*
 * Cleans a translated text in two passes: the first decodes character references into a buffer,
 * the second collapses the buffer's white space. Decoding comes first so that a blank written as a
 * reference, such as "&#10;", is collapsed too. The first pass never reads its own output again,
 * so "&amp;lt;" ends as "&lt;" and not as "<".
 */
#include "translation/text_hygiene.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/utf8.h"

namespace qm::translation {
namespace {

// The code point of a reference's name ("amp", "#39", "#x27"), or 0 when it is none.
std::uint32_t reference_value(std::string_view name) {
    struct Named {
        const char* name;
        std::uint32_t cp;
    };
    static constexpr Named kNamed[] = {{"amp", '&'},    {"lt", '<'},       {"gt", '>'},
                                       {"quot", '"'},   {"apos", '\''},    {"nbsp", ' '},
                                       {"laquo", 0xAB}, {"raquo", 0xBB},   {"hellip", 0x2026},
                                       {"ndash", 0x2013}, {"mdash", 0x2014}};
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits(name.substr(hex ? 2 : 1));
        // Eight digits at most keep the value within 32 bits, so strtoul cannot overflow.
        if (digits.empty() || digits.size() > 8) return 0;
        char* end = nullptr;
        const unsigned long value = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // The number must use up all the digits; zero, surrogates and values past the last code
        // point are no characters.
        if (*end != '\0' || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return 0;
        return static_cast<std::uint32_t>(value);
    }
    for (const auto& n : kNamed)
        if (name == n.name) return n.cp;
    return 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string tidy_translation(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            const auto semi = text.find(';', i + 1);
            // The longest numeric form needed, "&#x10FFFF;", has its semicolon 9 bytes on; an '&'
            // without a near one stays literal.
            if (semi != std::string_view::npos && semi - i <= 10) {
                if (const auto cp = reference_value(text.substr(i + 1, semi - i - 1))) {
                    append_utf8(decoded, cp);
                    i = semi;
                    continue;
                }
            }
        }
        decoded += text[i];
    }
    std::string out;
    out.reserve(decoded.size());
    bool pending_space = false;
    for (const char c : decoded) {
        if (is_space(c)) {
            pending_space = true;
            continue;
        }
        // The blank is written only once another character follows, which drops leading and
        // trailing ones.
        if (pending_space && !out.empty()) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

}  // namespace qm::translation
