#include "settings/yaml_scalars.h"

#include "core/text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>

namespace qm::yaml_io::detail {

using Json = nlohmann::ordered_json;

void refuse(const std::string& why) { throw std::runtime_error(why); }

namespace {

bool full_match(const std::string& s, const std::regex& re) { return std::regex_match(s, re); }

const std::regex& int_form() {
    static const std::regex re(
        R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+)");
    return re;
}

const std::regex& float_form() {
    static const std::regex re(
        R"([-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?|\.[0-9][0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return re;
}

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

// A text of the int form: binary, octal (leading 0), decimal, hexadecimal or base 60.
// Whole numbers must fit 64 bits; a larger one is refused rather than rounded.
Json make_int(const std::string& text) {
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
        if (part.empty()) refuse("invalid whole number: " + text);
        unsigned __int128 digits = 0;
        for (const char c : part) {
            const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            digits = digits * base + d;
            if (digits > std::numeric_limits<std::uint64_t>::max()) refuse("whole number out of range: " + text);
        }
        magnitude = parts.size() > 1 ? magnitude * 60 + digits : digits;
        if (magnitude > std::numeric_limits<std::uint64_t>::max()) refuse("whole number out of range: " + text);
    }
    const auto value = static_cast<std::uint64_t>(magnitude);
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (value > int_max + 1) refuse("whole number out of range: " + text);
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

}  // namespace

// Plain scalars by YAML 1.1 rules. A date or time stays text: settings hold no date type.
Scalar resolve_implicit(const std::string& s) {
    if (is_null_word(s)) return {nullptr};
    if (const auto b = bool_word(s)) return {*b};
    // Numbers begin with a sign, a digit or "."; the patterns run only on those.
    if (std::strchr("-+0123456789.", s[0])) {
        if (full_match(s, int_form())) return {make_int(s)};
        if (full_match(s, float_form())) return {make_float(s)};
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
        if (!full_match(s, int_form())) refuse("invalid !!int: " + s);
        return {make_int(s)};
    }
    if (kind == "float") {
        if (!full_match(s, float_form())) refuse("invalid !!float: " + s);
        return {make_float(s)};
    }
    refuse("could not determine a constructor for the tag '" + tag + "'");
}

}  // namespace qm::yaml_io::detail
