#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The answer of the font route, free of any socket so it is testable on its own.
struct FontAnswer {
    int status = 404;
    std::string content_type;
    std::string body;
};

// Serves `font_file` from `fonts_dir`. Only a bare file name (one segment, no '/' or '\',
// not "." or "..") naming a regular font file directly inside the directory is served;
// symbolic links are refused so a request can never reach a file elsewhere. Every refusal
// is the same 404 "Font not found" page.
FontAnswer serve_font(const std::optional<std::filesystem::path>& fonts_dir,
                      std::string_view font_file);

}  // namespace qm
