#pragma once

// How the settings reader resolves scalars: by the rules of the common YAML 1.1 loaders
// (yes/no/on/off are booleans, a float needs a ".", base 60, merge keys), so other tools that
// share the file read the same values.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qm::yaml_io::detail {

inline const std::string kCoreTag = "tag:yaml.org,2002:";

// What a scalar resolves to besides plain data: the merge key "<<" and the value key "=".
enum class Special { none, merge, value };

struct Scalar {
    nlohmann::ordered_json value;
    Special special = Special::none;
    // Why the scalar is no value of the settings model (a whole number beyond 64 bits), or
    // empty: the reader decides whether that refuses the document or only the setting.
    std::string invalid{};
};

// The plain forms of YAML 1.1's whole numbers and numbers with a fraction.
bool is_int_form(std::string_view s);
bool is_float_form(std::string_view s);

// Throws std::runtime_error with the reason.
[[noreturn]] void refuse(const std::string& why);

// A plain (untagged) scalar.
Scalar resolve_implicit(const std::string& s);
// An explicitly tagged scalar: only YAML's own scalar types.
Scalar resolve_tagged(const std::string& tag, const std::string& s);

}  // namespace qm::yaml_io::detail
