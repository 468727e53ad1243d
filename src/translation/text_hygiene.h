#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::translation {

// A translation as the page and the files take it: HTML character references decoded
// (a service may answer "it&#39;s" whatever it was asked), white space trimmed and every
// run of it collapsed into one blank.
std::string tidy_translation(std::string_view text);

// Characters as the providers bill them: Unicode code points of UTF-8 text (a byte that
// does not continue a sequence counts as one).
std::size_t count_characters(std::string_view text);

}  // namespace qm::translation
