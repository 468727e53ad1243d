/*
 * Answers a font request by checking the name first, then the kind, then the file itself, and
 * reads the whole file into memory. The file system is not touched until the name and kind have
 * passed.
 */
#include "display/font_route.h"

#include "display/font_files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace qm {
namespace {

FontAnswer not_found() { return {404, "text/html; charset=utf-8", "Font not found"}; }

bool is_bare_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

FontAnswer serve_font(const std::optional<std::filesystem::path>& fonts_dir,
                      std::string_view font_file) {
    if (!fonts_dir || !is_bare_name(font_file)) return not_found();
    const auto kind = font_files::kind_of(font_file);
    if (!kind) return not_found();

    const auto path = *fonts_dir / std::filesystem::path(std::string(font_file));
    std::error_code ec;
    // symlink_status does not follow a link, so a link is never reported as a regular file. An
    // absent file fails the same test.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
        return not_found();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return not_found();
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return not_found();
    return {200, std::string(kind->mime_type), std::move(bytes)};
}

}  // namespace qm
