#pragma once

#include "core/font_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::font_files {

// A font file's kind, decided by its last extension compared without regard to case.
using FontKind = FontType;

// The kind of a file name, or nullopt when it is not a font file. A name that is only an
// extension (".ttf") has none, as a hidden file.
std::optional<FontKind> kind_of(std::string_view file_name);

// The name without its last extension ("My Font.woff2" -> "My Font").
std::string family_of(std::string_view file_name);

}  // namespace qm::font_files
