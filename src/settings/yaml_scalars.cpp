#include "settings/yaml_scalars.h"

#include "core/text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <stdexcept>

namespace qm::yaml_io::detail {

using Json = nlohmann::ordered_json;

void refuse(const std::string& why) { throw std::runtime_error(why); }

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_or_underscore(char c) { return digit(c) || c == '_'; }
bool octal_or_underscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool binary_or_underscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool hex_or_underscore(char c) {
    return digit_or_underscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the run of characters that `pred` accepts, from `at`, ends.
template <class Pred>
std::size_t skip(std::string_view s, std::size_t at, Pred pred) {
    while (at < s.size() && pred(s[at])) ++at;
    return at;
}

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
    return skip(s, 0, pred) == s.size();
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (const auto word : words)
        if (s == word) return true;
    return false;
}

// Base 60 parts "(:[0-5]?[0-9])+" from `at`: where they end, or npos without one. Taking two
// digits whenever they fit is safe: what may follow a part (":", "." or the end) is no digit.
std::size_t skip_base60(std::string_view s, std::size_t at) {
    std::size_t parts = 0;
    while (at < s.size() && s[at] == ':') {
        std::size_t i = at + 1;
        if (i >= s.size() || !digit(s[i])) return std::string_view::npos;
        i += i + 1 < s.size() && digit(s[i + 1]) && s[i] <= '5' ? 2 : 1;
        at = i;
        ++parts;
    }
    return parts ? at : std::string_view::npos;
}

// "([eE][-+][0-9]+)?" from `at` to the end.
bool exponent_to_end(std::string_view s, std::size_t at) {
    if (at == s.size()) return true;
    if (s[at] != 'e' && s[at] != 'E') return false;
    if (at + 1 >= s.size() || (s[at + 1] != '-' && s[at + 1] != '+')) return false;
    return at + 2 < s.size() && skip(s, at + 2, digit) == s.size();
}

std::string_view unsigned_part(std::string_view s) {
    return !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
}

}  // namespace

// The int and float forms are scanned in one pass with constant stack: a settings value may
// be a million characters long, and a backtracking matcher recurses once per character.
bool is_int_form(std::string_view s) {
    const std::string_view r = unsigned_part(s);
    if (r.empty()) return false;
    if (r.substr(0, 2) == "0b") return r.size() > 2 && all_of(r.substr(2), binary_or_underscore);
    if (r.substr(0, 2) == "0x") return r.size() > 2 && all_of(r.substr(2), hex_or_underscore);
    if (r[0] == '0') return all_of(r.substr(1), octal_or_underscore);
    if (!digit(r[0])) return false;
    const std::size_t end = skip(r, 1, digit_or_underscore);
    return end == r.size() || skip_base60(r, end) == r.size();
}

bool is_float_form(std::string_view s) {
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
    const std::string_view r = unsigned_part(s);
    if (one_of(r, {".inf", ".Inf", ".INF"})) return true;
    if (r.empty()) return false;
    if (r[0] == '.') {
        // Only this form has no sign.
        if (r.size() != s.size() || r.size() < 2 || !digit(r[1])) return false;
        return exponent_to_end(r, skip(r, 2, digit_or_underscore));
    }
    if (!digit(r[0])) return false;
    const std::size_t whole = skip(r, 1, digit_or_underscore);
    if (whole < r.size() && r[whole] == '.') return exponent_to_end(r, skip(r, whole + 1, digit_or_underscore));
    const std::size_t base60 = skip_base60(r, whole);
    if (base60 == std::string_view::npos || base60 >= r.size() || r[base60] != '.') return false;
    return skip(r, base60 + 1, digit_or_underscore) == r.size();
}

namespace {

bool is_null_word(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(const std::string& s) {
    static const std::map<std::string, bool> words{
        {"yes", true},  {"Yes", true},   {"YES", true},   {"true", true},   {"True", true},
        {"TRUE", true}, {"on", true},    {"On", true},    {"ON", true},     {"no", false},
        {"No", false},  {"NO", false},   {"false", false}, {"False", false}, {"FALSE", false},
        {"off", false}, {"Off", false},  {"OFF", false}};
    const auto it = words.find(s);
    return it == words.end() ? std::nullopt : std::optional<bool>(it->second);
}

std::string without(std::string s, char c) {
    s.erase(std::remove(s.begin(), s.end(), c), s.end());
    return s;
}

// Splits off a leading sign; true when it was "-".
bool take_sign(std::string& s) {
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    return negative;
}

// A number as a message quotes it: a long one cut, with its length.
std::string quoted_number(const std::string& text) {
    constexpr std::size_t kShown = 40;
    if (text.size() <= kShown) return text;
    return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
}

// A text of the int form: binary, octal (leading 0), decimal, hexadecimal or base 60.
// Whole numbers must fit 64 bits; a larger one is not rounded: nothing is returned.
std::optional<Json> make_int(const std::string& text) {
    std::string s = without(text, '_');
    const bool negative = take_sign(s);
    unsigned base = 10;
    std::vector<std::string> parts{s};
    if (s.rfind("0b", 0) == 0) {
        base = 2, parts = {s.substr(2)};
    } else if (s.rfind("0x", 0) == 0) {
        base = 16, parts = {s.substr(2)};
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
    } else if (s.find(':') != std::string::npos) {
        parts.clear();
        for (std::size_t start = 0;;) {
            const auto colon = s.find(':', start);
            parts.push_back(s.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    unsigned __int128 magnitude = 0;
    for (const auto& part : parts) {
        if (part.empty()) refuse("invalid whole number: " + quoted_number(text));
        unsigned __int128 digits = 0;
        for (const char c : part) {
            const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            digits = digits * base + d;
            if (digits > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        }
        magnitude = parts.size() > 1 ? magnitude * 60 + digits : digits;
        if (magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    }
    const auto value = static_cast<std::uint64_t>(magnitude);
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (value > int_max + 1) return std::nullopt;
        return Json(static_cast<std::int64_t>(0 - value));
    }
    if (value <= int_max) return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

// A text of the float form; base 60 parts are summed from the last, as the common loaders do.
Json make_float(const std::string& text) {
    std::string s = ascii_lower(without(text, '_'));
    const double sign = take_sign(s) ? -1.0 : 1.0;
    if (s == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
    if (s == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
    if (s.find(':') == std::string::npos) return Json(sign * std::strtod(s.c_str(), nullptr));
    std::vector<double> parts;
    for (std::size_t start = 0;;) {
        const auto colon = s.find(':', start);
        parts.push_back(std::strtod(s.substr(start, colon - start).c_str(), nullptr));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    double value = 0.0;
    double base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        value += *it * base;
        base *= 60;
    }
    return Json(sign * value);
}

Scalar whole_number(const std::string& text) {
    if (auto value = make_int(text)) return {std::move(*value)};
    Scalar out{text};
    out.invalid = "whole number out of range: " + quoted_number(text);
    return out;
}

}  // namespace

// Plain scalars by YAML 1.1 rules. A date or time stays text: settings hold no date type.
Scalar resolve_implicit(const std::string& s) {
    if (is_null_word(s)) return {nullptr};
    if (const auto b = bool_word(s)) return {*b};
    // Numbers begin with a sign, a digit or "."; the patterns run only on those.
    if (std::strchr("-+0123456789.", s[0])) {
        if (is_int_form(s)) return whole_number(s);
        if (is_float_form(s)) return {make_float(s)};
    }
    if (s == "<<") return {s, Special::merge};
    if (s == "=") return {s, Special::value};
    return {s};
}

// An explicitly tagged scalar: only YAML's own scalar types, and the text must be of the
// tag's form; any other tag (application types, binary, sets, dates) is refused.
Scalar resolve_tagged(const std::string& tag, const std::string& s) {
    const std::string kind = tag.rfind(kCoreTag, 0) == 0 ? tag.substr(kCoreTag.size()) : "";
    if (kind == "str") return {s};
    if (kind == "null") return {nullptr};
    if (kind == "bool") {
        if (const auto b = bool_word(ascii_lower(s))) return {*b};
        refuse("invalid !!bool: " + s);
    }
    if (kind == "int") {
        if (!is_int_form(s)) refuse("invalid !!int: " + quoted_number(s));
        return whole_number(s);
    }
    if (kind == "float") {
        if (!is_float_form(s)) refuse("invalid !!float: " + quoted_number(s));
        return {make_float(s)};
    }
    refuse("could not determine a constructor for the tag '" + tag + "'");
}

}  // namespace qm::yaml_io::detail
