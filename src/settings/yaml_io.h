#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

// YAML <-> JSON-shaped trees. Reading builds plain data only and resolves plain scalars by
// YAML 1.1 rules (yes/no/on/off are booleans, a float needs a "."), so files written by other
// tools read the same. Writing quotes every text that would read back as another type and
// keeps 3.0 a number with a fraction, so every value reads back with the type it was written.
namespace qm::yaml_io {

// Most values one document may hold, counting those that aliases repeat: far above any
// settings file (a hand-edited list of 100,000 words still reads, for its setting's own check
// to refuse), and it bounds what the reader builds.
inline constexpr std::size_t kMaxValues = 2'000'000;
// Most values that aliases may repeat: what a few lines of aliases can make the reader build.
inline constexpr std::size_t kMaxRepeatedValues = 100'000;

// Reads one document strictly (libyaml). Throws std::runtime_error with the reader's message
// on text that is not valid YAML, more than one document, a tag other than YAML's own
// scalar and collection types, a key that is not text, a whole number beyond 64 bits, or
// nesting or size beyond the limits. A date or time is read as its text.
nlohmann::ordered_json parse(const std::string& text);

// A settings file read as by `parse`, except that a whole number beyond 64 bits refuses only
// the setting that holds it: the member reached through maps alone (a list holding one is
// left out whole). Each left out is named in `ignored` ("obs.clear_after: whole number out
// of range: ...").
struct Document {
    nlohmann::ordered_json tree;
    std::vector<std::string> ignored;
};
Document parse_settings(const std::string& text);

// Block style, 2-space indent, empty maps and lists inline.
std::string emit(const nlohmann::ordered_json& tree);

}  // namespace qm::yaml_io
