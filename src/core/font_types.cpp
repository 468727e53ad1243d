/*
 * Looks an extension up in a small fixed table. The dot is part of the match, so ".TTF" finds the
 * first row and "ttf" finds nothing.
 */
#include "core/font_types.h"

#include "core/text.h"

#include <array>

namespace qm {
namespace {

constexpr std::array<FontType, 4> kFontTypes{{
    {".ttf", "font/ttf", "truetype"},
    {".otf", "font/otf", "opentype"},
    {".woff", "font/woff", "woff"},
    {".woff2", "font/woff2", "woff2"},
}};

}  // namespace

std::optional<FontType> font_type_of(std::string_view extension) {
    for (const auto& type : kFontTypes) {
        if (iequals(extension, type.extension)) return type;
    }
    return std::nullopt;
}

}  // namespace qm
