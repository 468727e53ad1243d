#pragma once

#include "core/display_settings.h"
#include "core/language_tag.h"

#include <optional>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The caption page: one HTML document built anew for every request from the display
// settings and the fonts directory as they are at that moment.
namespace qm::display_page {

// A background colour of six or eight characters that are not all hexadecimal digits.
class InvalidColor : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The whole page. `base_path` is the prefix of the page's own routes ("" on the display
// port, "/obs" under the control API's mount): the feed is base_path + "/ws", the fonts
// base_path + "/fonts/...". With `lang`, the page of that translation: it reads the feed
// "/ws?lang=<lang>", and each caption line sets its own direction (dir="auto": Arabic and
// Hebrew run right to left). Throws InvalidColor.
std::string get_html(const DisplaySettings& settings, std::string_view base_path = "",
                     const std::optional<LanguageTag>& lang = std::nullopt);

// One @font-face rule per font file of the fonts directory, in the order of its listing,
// separated by line breaks; empty without a directory.
std::string get_font_face_css(const DisplaySettings& settings, std::string_view base_path = "");

// The Google Fonts stylesheet link, or empty when no Google font is in force.
std::string get_google_font_link(const DisplaySettings& settings);

// The font the page uses, by the font source.
std::string get_effective_font(const DisplaySettings& settings);

// "#RRGGBBAA" -> "rgba(R, G, B, 0.70)", "#RRGGBB" -> "rgb(R, G, B)"; any other length is
// returned without its leading '#' characters. Throws InvalidColor.
std::string hex_to_rgba(std::string_view color);

// The script of the page, with the two numbers and the feed path written in.
// `translation_languages`: when known, a page for a language outside it says in the
// browser's console why it stays blank.
std::string get_script(std::int64_t fade_after_seconds, std::int64_t max_lines,
                       std::string_view base_path, const std::optional<LanguageTag>& lang = std::nullopt,
                       const std::optional<std::vector<std::string>>& translation_languages = std::nullopt);

}  // namespace qm::display_page
