#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// The values that shape the caption page and the feed, as the settings store holds them.
struct DisplaySettings {
    bool show_timestamps = true;
    std::int64_t fade_after_seconds = 10;
    std::int64_t max_lines = 50;
    std::string font_family = "Arial";
    double font_size = 16;
    std::optional<std::filesystem::path> fonts_dir;
    std::string font_source = "System Font";
    std::string websafe_font = "Arial";
    std::string google_font = "Roboto";
    std::string user_color = "#4CAF50";
    std::string text_color = "#FFFFFF";
    std::string background_color = "#000000B3";
};

}  // namespace qm
