#pragma once

#include "core/language_tag.h"

#include <optional>
#include <string_view>

namespace qm {

// The `lang` query parameter of a page or feed request: absent (the original captions), a
// language (its translation), or present but not a language code.
struct LanguageQuery {
    bool present = false;
    std::optional<LanguageTag> tag;  // set when present and well-formed

    bool malformed() const { return present && !tag; }
};

LanguageQuery language_query(std::string_view query);

}  // namespace qm
