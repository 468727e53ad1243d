#pragma once

#include <optional>
#include <string_view>

namespace qm {

// A font file type: its extension, the MIME type it is served and uploaded with, and the
// format hint of a CSS @font-face source.
struct FontType {
    std::string_view extension;    // ".ttf", with its dot, lower case
    std::string_view mime_type;    // "font/ttf"
    std::string_view format_hint;  // "truetype"
};

// The font type of an extension (".ttf", ".otf", ".woff", ".woff2") compared without regard
// to case; nullopt for any other.
std::optional<FontType> font_type_of(std::string_view extension);

}  // namespace qm
