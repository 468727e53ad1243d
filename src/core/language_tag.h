#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A language as users write it: "es", "pt-BR", "zh-Hans" (a 2- or 3-letter language, then
// optionally a 4-letter script or a 2-letter or 3-digit region). Read case-insensitively
// and kept in the usual casing: language lower, script title, region upper.
struct LanguageTag {
    std::string language;  // "pt"
    std::string script;    // "Hans", or empty
    std::string region;    // "BR", "419", or empty

    // "pt-BR", "zh-Hans".
    std::string text() const;
    // The lower-case text: two tags that differ only in case have the same key.
    std::string key() const;
};

// nullopt for anything that is not such a tag (empty, "e", "english", "pt_BR", "es-").
std::optional<LanguageTag> parse_language_tag(std::string_view text);

}  // namespace qm
