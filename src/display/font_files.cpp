#include "display/font_files.h"

#include <array>
#include <cctype>

namespace qm::font_files {
namespace {

struct Entry {
    std::string_view extension;
    FontKind kind;
};

constexpr std::array<Entry, 4> kFonts{{
    {".ttf", {"font/ttf", "truetype"}},
    {".otf", {"font/otf", "opentype"}},
    {".woff", {"font/woff", "woff"}},
    {".woff2", {"font/woff2", "woff2"}},
}};

// The last extension with its dot, empty when the name has none. A leading dot starts a
// hidden name, not an extension.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const auto start = name.find_first_not_of('.');
    if (start == std::string_view::npos || dot < start) return {};
    return name.substr(dot);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<FontKind> kind_of(std::string_view file_name) {
    const auto ext = extension_of(file_name);
    for (const auto& entry : kFonts) {
        if (equal_ignoring_case(ext, entry.extension)) return entry.kind;
    }
    return std::nullopt;
}

std::string family_of(std::string_view file_name) {
    const auto ext = extension_of(file_name);
    return std::string(file_name.substr(0, file_name.size() - ext.size()));
}

}  // namespace qm::font_files
