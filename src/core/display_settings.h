#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
    // The translation languages that have captions (keys, lower case: "pt-br"); empty when
    // translation is off. A page for any other language says so in the browser's console.
    // Absent: not known here (a server built without a controller).
    std::optional<std::vector<std::string>> translation_languages;

    // Whether an open page shows something else under `other`: every value it is built
    // from (show_timestamps reaches the feed, not the page).
    bool same_page(const DisplaySettings& other) const {
        return fade_after_seconds == other.fade_after_seconds && max_lines == other.max_lines &&
               font_family == other.font_family && font_size == other.font_size &&
               fonts_dir == other.fonts_dir && font_source == other.font_source &&
               websafe_font == other.websafe_font && google_font == other.google_font &&
               user_color == other.user_color && text_color == other.text_color &&
               background_color == other.background_color &&
               translation_languages == other.translation_languages;
    }
};

}  // namespace qm
