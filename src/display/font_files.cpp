#include "display/font_files.h"

#include "core/font_types.h"

#include <array>
#include <cctype>

namespace qm::font_files {
namespace {

// The last extension with its dot, empty when the name has none. A leading dot starts a
// hidden name, not an extension.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const auto start = name.find_first_not_of('.');
    if (start == std::string_view::npos || dot < start) return {};
    return name.substr(dot);
}

}  // namespace

std::optional<FontKind> kind_of(std::string_view file_name) {
    return font_type_of(extension_of(file_name));
}

std::string family_of(std::string_view file_name) {
    const auto ext = extension_of(file_name);
    return std::string(file_name.substr(0, file_name.size() - ext.size()));
}

}  // namespace qm::font_files
