#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::translation {

// A translation as the page and the files take it: HTML character references decoded
// (a service may answer "it&#39;s" whatever it was asked), white space trimmed and every
// run of it collapsed into one blank.
std::string tidy_translation(std::string_view text);

}  // namespace qm::translation
