/*
 * Converts between YAML text and ordered JSON trees. Reading first checks the bytes for printable
 * UTF-8, lets yaml-cpp build nodes, then walks them recursively, trying plain scalars as null,
 * boolean, integer and float before keeping them as text. Writing walks the tree into a yaml-cpp
 * emitter and quotes strings that could be taken for another type, so the two directions have to
 * agree on what a plain word means.
 */
#include "settings/yaml_io.h"

#include "core/text.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>

namespace qm::yaml_io {
namespace {

using Json = nlohmann::ordered_json;

bool is_one_of(const std::string& s, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return s == w; });
}

bool is_null_word(const std::string& s) { return is_one_of(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> bool_word(const std::string& s) {
    if (is_one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
    if (is_one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
    return std::nullopt;
}

std::string without_underscores(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    return s;
}

// Reads the YAML 1.1 integer forms: "0x1F" is 31, "010" is octal 8 and "1_000" is 1000. "08" fits
// no form, since 8 is not an octal digit, and ends up as text.
std::optional<Json> int_word(const std::string& s) {
    static const std::regex re(
        R"(^[-+]?(0b[01_]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+)$)");
    if (!std::regex_match(s, re)) return std::nullopt;
    std::string digits = without_underscores(s);
    bool negative = false;
    // The digits are parsed as an unsigned magnitude, which from_chars reads without a sign, so
    // the sign is taken off and applied at the end.
    if (digits[0] == '-' || digits[0] == '+') {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    int base = 10;
    if (digits.rfind("0b", 0) == 0) {
        base = 2;
        digits.erase(0, 2);
    } else if (digits.rfind("0x", 0) == 0) {
        base = 16;
        digits.erase(0, 2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.erase(0, 1);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec == std::errc::result_out_of_range) {
        double d = std::stod(without_underscores(s));
        return Json(d);
    }
    // The pattern lets "0b_" through, but nothing is left after the prefix and underscores go; it
    // is then no integer.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // A negative magnitude may reach 2^63, one more than the positive limit, because int64
        // goes down to -9223372036854775808. Larger ones become a double.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            return Json(-static_cast<double>(value));
        }
        // Negating in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5, which
        // casts to -5, and 2^63 casts to the smallest int64.
        return Json(static_cast<std::int64_t>(0 - value));
    }
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Json(static_cast<std::int64_t>(value));
    }
    // Only values from 2^63 to 2^64 - 1 stay unsigned, so they remain exact; smaller ones are
    // stored as signed above.
    return Json(value);
}

// A float needs a "." and, if it has an exponent, a sign in it: "1.5e+3" is 1500, while "1e3" and
// "1.5e3" stay text. format_double writes to suit this.
std::optional<Json> float_word(const std::string& s) {
    static const std::regex re(
        R"(^([-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)");
    if (!std::regex_match(s, re)) return std::nullopt;
    // Digits are optional on both sides of the point in the pattern, so a bare point has to be
    // turned away before stod, which would throw on it.
    if (s == "." || s == "+." || s == "-.") return std::nullopt;
    const std::string lower = ascii_lower(s);
    if (lower.find("inf") != std::string::npos) {
        return Json(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
    }
    if (lower.find("nan") != std::string::npos) return Json(std::numeric_limits<double>::quiet_NaN());
    return Json(std::stod(without_underscores(s)));
}

Json resolve_plain(const std::string& s) {
    if (is_null_word(s)) return nullptr;
    if (auto b = bool_word(s)) return *b;
    if (auto i = int_word(s)) return *i;
    if (auto f = float_word(s)) return *f;
    return s;
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

Json to_json(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    // yaml-cpp tags plain scalars "?" and quoted ones "!". An application tag such as "!include"
    // is an error, so its meaning is not silently lost.
    if (!tag.empty() && tag != "?" && tag != "!" && tag.rfind(kCoreTag, 0) != 0) {
        throw std::runtime_error("could not determine a constructor for the tag '" + tag + "'");
    }
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return nullptr;
        case YAML::NodeType::Sequence: {
            Json out = Json::array();
            for (const auto& element : node) out.push_back(to_json(element));
            return out;
        }
        case YAML::NodeType::Map: {
            Json out = Json::object();
            for (const auto& member : node) {
                // Keys are resolved like values and then spelled as JSON names: 0x10 becomes "16",
                // yes becomes "true" and ~ becomes "null".
                const Json key = to_json(member.first);
                std::string name;
                if (key.is_string()) {
                    name = key.get<std::string>();
                } else if (key.is_null()) {
                    name = "null";
                } else if (key.is_boolean()) {
                    name = key.get<bool>() ? "true" : "false";
                } else if (key.is_primitive()) {
                    name = key.dump();
                } else {
                    throw std::runtime_error("a map key must be a scalar");
                }
                // Keys that come to the same name, such as yes and true, share one member, which
                // keeps its first place and takes the later value.
                out[name] = to_json(member.second);
            }
            return out;
        }
        case YAML::NodeType::Scalar: {
            const std::string& text = node.Scalar();
            // Quoted text skips resolution, so "yes" in quotes stays a string.
            if (tag == "!" || tag == std::string(kCoreTag) + "str") return text;
            if (tag == "?") return resolve_plain(text);
            // An explicit core tag: resolve the text and check it fits.
            Json value = resolve_plain(text);
            const std::string kind = tag.substr(kCoreTag.size());
            if (kind == "int" && !value.is_number_integer()) throw std::runtime_error("invalid !!int: " + text);
            // "!!float 3" resolves to the integer 3 first and is widened to 3.0 here.
            if (kind == "float" && value.is_number_integer()) value = value.get<double>();
            if (kind == "float" && !value.is_number()) throw std::runtime_error("invalid !!float: " + text);
            if (kind == "bool" && !value.is_boolean()) throw std::runtime_error("invalid !!bool: " + text);
            if (kind == "null" && !value.is_null()) throw std::runtime_error("invalid !!null: " + text);
            return value;
        }
    }
    return nullptr;
}

// Identifiers may be written without quotes unless they spell a boolean or null in any letter
// case. "y" and "n" are quoted too, because YAML 1.1 lists them as booleans even though bool_word
// leaves them as text. Anything starting with a digit, such as "12", fails the pattern and is
// quoted, so it is read back as text.
bool plain_safe(const std::string& s) {
    static const std::regex re(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
    if (!std::regex_match(s, re)) return false;
    return !is_one_of(ascii_lower(s), {"y", "n", "yes", "no", "on", "off", "true", "false", "null"});
}

void emit_string(YAML::Emitter& out, const std::string& s) {
    if (plain_safe(s)) {
        out << s;
    } else {
        out << YAML::DoubleQuoted << s;
    }
}

std::string format_double(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::array<char, 64> buf{};
    // Without a precision, to_chars gives the shortest digits that read back to the same double.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string s(buf.data(), end);
    const auto e = s.find('e');
    std::string mantissa = e == std::string::npos ? s : s.substr(0, e);
    std::string exponent = e == std::string::npos ? "" : s.substr(e + 1);
    // 1.0 comes out as "1" and would be read back as an integer; 1e20 comes out as "1e+20" and
    // would be read back as text. With the point added they become "1.0" and "1.0e+20", which
    // float_word accepts.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    if (!exponent.empty() && exponent[0] != '-' && exponent[0] != '+') exponent = "+" + exponent;
    return exponent.empty() ? mantissa : mantissa + "e" + exponent;
}

void emit_value(YAML::Emitter& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            if (value.empty()) {
                // Flow style gives an empty map the visible form {}; the empty list below likewise
                // becomes [].
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                return;
            }
            out << YAML::Block << YAML::BeginMap;
            for (const auto& [key, member] : value.items()) {
                out << YAML::Key;
                emit_string(out, key);
                out << YAML::Value;
                emit_value(out, member);
            }
            out << YAML::EndMap;
            return;
        case Json::value_t::array:
            if (value.empty()) {
                out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                return;
            }
            out << YAML::Block << YAML::BeginSeq;
            for (const auto& element : value) emit_value(out, element);
            out << YAML::EndSeq;
            return;
        case Json::value_t::string:
            emit_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            // Written directly, since emit_string would quote these words and turn them into text.
            out << (value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            out << value.get<std::int64_t>();
            return;
        case Json::value_t::number_unsigned:
            out << value.get<std::uint64_t>();
            return;
        case Json::value_t::number_float:
            out << format_double(value.get<double>());
            return;
        default:
            // Null arrives here, as would a binary or discarded value.
            out << YAML::Null;
            return;
    }
}

// YAML's printable set: tab, line feed, carriage return and the printable characters.
bool printable(unsigned cp) {
    // The gaps leave out DEL and the C1 controls except 0x85, the surrogates 0xD800 to 0xDFFF, and
    // 0xFFFE and 0xFFFF.
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
           (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Offset of the first byte that is not part of a well-formed UTF-8 sequence of a printable
// character, if any.
std::optional<std::size_t> invalid_utf8_at(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        unsigned min = 0;
        if (c < 0x80) {
            if (!printable(c)) return i;
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // min is the smallest code point that needs this many bytes. It exposes overlong
            // forms: C0 80 decodes to 0, below 0x80, and is refused.
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n) return i;
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 that gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        unsigned cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || !printable(cp)) return i;
        i += len;
    }
    return std::nullopt;
}

}  // namespace

Json parse(const std::string& text) {
    if (const auto at = invalid_utf8_at(text)) {
        throw std::runtime_error("not valid UTF-8 text, or a control character, at byte " +
                                 std::to_string(*at));
    }
    try {
        return to_json(YAML::Load(text));
    } catch (const YAML::Exception& e) {
        // Rethrown as a plain std::runtime_error, so callers need not know yaml-cpp's exception
        // types.
        throw std::runtime_error(e.what());
    }
}

std::string emit(const Json& tree) {
    YAML::Emitter out;
    out.SetIndent(2);
    out.SetMapFormat(YAML::Block);
    out.SetSeqFormat(YAML::Block);
    emit_value(out, tree);
    // The emitter records a misuse in its state instead of throwing, so it has to be asked before
    // the text is used.
    if (!out.good()) throw std::runtime_error("YAML writer: " + out.GetLastError());
    std::string text = out.c_str();
    // The writer leaves DEL raw inside double quotes, where YAML readers refuse it. It can only
    // stand inside a quoted scalar (plain ones are identifiers), so escape it there.
    for (std::size_t at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at)) {
        // The replacement is four ordinary characters with no DEL among them, so searching on from
        // the same offset still moves forward.
        text.replace(at, 1, "\\x7f");
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace qm::yaml_io
