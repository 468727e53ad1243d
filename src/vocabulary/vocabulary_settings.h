#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The `vocabulary` settings: terms the recogniser should prefer, replacements, and the word
// filter. Unlike other settings they are checked when set.
namespace qm::vocabulary {

using Json = nlohmann::ordered_json;

enum class FilterMode { off, mask, remove };
const char* filter_name(FilterMode mode);

struct Replacement {
    std::string find;
    std::string replace;
    bool operator==(const Replacement&) const = default;
};

struct VocabularySettings {
    std::vector<std::string> terms;
    std::vector<Replacement> replacements;
    FilterMode filter = FilterMode::off;
    std::vector<std::string> blocked;
    bool operator==(const VocabularySettings&) const = default;
};

// Bounds that keep a term list under the recogniser's limit for Latin scripts, and the
// rules small enough to run on every preview. Lengths count Unicode characters.
inline constexpr std::size_t kMaxTerms = 100;
inline constexpr std::size_t kMaxTermCharacters = 50;
inline constexpr std::size_t kMaxTermsCharacters = 1000;
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kMaxEntryCharacters = 100;

// Checks the vocabulary values that a settings update would write (nested sections and
// dotted names alike): the fault naming the setting, or nothing when the update may be
// saved. Other settings are not looked at.
std::optional<std::string> check_update(const Json& update);

// The settings as the file holds them (the `vocabulary` section, or null). A value that
// would be refused when set is ignored (its default applies) with one warning each.
struct ReadSettings {
    VocabularySettings settings;
    std::vector<std::string> warnings;
};
ReadSettings read_settings(const Json& section);

// The section's JSON Schema, for the API description.
Json settings_schema();

}  // namespace qm::vocabulary
