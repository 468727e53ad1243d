#pragma once

#include "core/language_tag.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {
class Config;
}

namespace qm::translation {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxTargets = 3;

// The `translation.*` settings as they are in force, with the recogniser's language as the
// source. Two equal values describe the same translation: a change of any of them starts
// translation afresh (a stop for a wrong key or a used-up quota ends there).
struct TranslationSettings {
    std::string provider = "off";  // "off", "deepl", "libretranslate", "google"
    std::string api_key;
    std::string url;  // the provider's base address; empty: its default
    std::vector<LanguageTag> targets;
    bool previews = false;
    std::string source_language;  // the recogniser's, as set ("en-US")

    bool enabled() const { return provider != "off" && !targets.empty(); }
    bool operator==(const TranslationSettings& other) const;
};

// Reads the settings. Values that would not pass check_update (a hand-edited file) are read
// as far as they make sense: an unknown provider is "off", malformed or surplus targets are
// left out.
TranslationSettings read_settings(const Config& config);

// Whether a settings update may be applied: `update` is the update's object (nested
// objects or dotted names), `current` the whole settings tree before it. Returns the
// reason for refusing it (the `detail` of a 422 answer), or nullopt.
std::optional<std::string> check_update(const Json& update, const Json& current);

}  // namespace qm::translation
