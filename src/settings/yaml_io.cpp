/*
 * Turns a JSON tree into YAML text that keeps each value's type. emit sets up one emitter and
 * emit_value walks the tree recursively into it, with keys and texts going through emit_string,
 * which decides on quotes, and floats through format_double. Errors gather in the emitter and are
 * checked once after the walk, before the finished text is touched up.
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
#include <stdexcept>

namespace qm::yaml_io {
namespace {

using Json = nlohmann::ordered_json;

bool is_one_of(const std::string& s, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return s == w; });
}

// Plain ASCII ranges, independent of the locale: any byte of a non-ASCII character fails, so such
// a text is written in quotes.
bool word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9'); }

// A text written unquoted: an identifier that reads back as text. A plain loop: values may be
// a million characters long, and a backtracking matcher recurses once per character.
bool plain_safe(const std::string& s) {
    // A leading digit is refused, so the text "123" is quoted and does not come back as a number.
    if (s.empty() || !word_start(s[0])) return false;
    if (!std::all_of(s.begin() + 1, s.end(), word_char)) return false;
    // Lowered first, so "Yes" and "NO" are caught as well; unquoted, YAML 1.1 readers would take
    // them for booleans.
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
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string s(buf.data(), end);
    const auto e = s.find('e');
    std::string mantissa = e == std::string::npos ? s : s.substr(0, e);
    std::string exponent = e == std::string::npos ? "" : s.substr(e + 1);
    // YAML 1.1 wants a "." in a float: 3.0 comes out of to_chars as "3" and becomes "3.0", and
    // 1e20 goes from "1e+20" to "1.0e+20".
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    if (!exponent.empty() && exponent[0] != '-' && exponent[0] != '+') exponent = "+" + exponent;
    return exponent.empty() ? mantissa : mantissa + "e" + exponent;
}

void emit_value(YAML::Emitter& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            if (value.empty()) {
                // Written as {} because a key with nothing after it would read back as null, not
                // as an empty map.
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                return;
            }
            out << YAML::Block << YAML::BeginMap;
            // Members come in the tree's insertion order, so saving does not reorder the settings.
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
        // Null lands here, as does any JSON type without a case above.
        default:
            out << YAML::Null;
            return;
    }
}

}  // namespace

std::string emit(const Json& tree) {
    YAML::Emitter out;
    out.SetIndent(2);
    out.SetMapFormat(YAML::Block);
    out.SetSeqFormat(YAML::Block);
    emit_value(out, tree);
    // The emitter records a failure instead of throwing, so without this test a broken document
    // would be returned as if complete.
    if (!out.good()) throw std::runtime_error("YAML writer: " + out.GetLastError());
    std::string text = out.c_str();
    // The writer leaves DEL raw inside double quotes, where YAML readers refuse it. It can only
    // stand inside a quoted scalar (plain ones are identifiers), so escape it there.
    for (std::size_t at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at)) {
        // One byte becomes the four characters \x7f, none of them a DEL, so resuming the search at
        // the same index still moves on.
        text.replace(at, 1, "\\x7f");
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace qm::yaml_io
