/*
 * Builds the caption page as one HTML string from the display settings. get_html first works out
 * the background colour, the font rules, the Google stylesheet link and the font name, then writes
 * the head, style, body and script around them. The functions share no state and work from their
 * arguments, though get_font_face_css also reads the font folder on each call. Text settings
 * written into the markup here pass through the escape for the place they land in: a CSS string, a
 * CSS value or an HTML attribute.
 */
#include "display/display_page.h"

#include "display/font_files.h"
#include "display/page_escape.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qm::display_page {
namespace {

// Returns -1 for a character that is no hex digit; hex_to_rgba relies on this to tell a bad
// colour.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs two hex digits at `at`: neither the length nor a -1 from hex_digit is checked here, so the
// caller must have done both. "80" gives 8 * 16 + 0 = 128.
int hex_pair(std::string_view hex, std::size_t at) {
    return hex_digit(hex[at]) * 16 + hex_digit(hex[at + 1]);
}

// 16 -> "16", 16.5 -> "16.5": the shortest text that reads back as the same number.
std::string number_text(double value) {
    // Below 1e15 a whole number fits long long and a double holds it exactly, so the cast loses
    // nothing. Other values go to std::to_chars, which writes a point as the decimal mark whatever
    // the locale, as CSS needs.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// A space is written as + in a query, so "Open Sans" becomes "Open+Sans". Other characters stay as
// they are; the caller escapes the result for the attribute.
std::string google_query_family(std::string_view font) {
    std::string out(font);
    for (auto& c : out) {
        if (c == ' ') c = '+';
    }
    return out;
}

}  // namespace

// Leading # signs are dropped, then the length decides: 6 digits give rgb(), 8 give rgba() with
// the last pair as opacity, and other lengths come back unconverted, so "red" stays "red". Only
// texts of 6 or 8 characters are checked for hex digits and can throw InvalidColor.
std::string hex_to_rgba(std::string_view color) {
    const auto start = color.find_first_not_of('#');
    const std::string_view hex = start == std::string_view::npos ? std::string_view{} : color.substr(start);
    if (hex.size() != 6 && hex.size() != 8) return std::string(hex);
    for (const char c : hex) {
        if (hex_digit(c) < 0) throw InvalidColor("invalid colour: " + std::string(color));
    }
    const int r = hex_pair(hex, 0), g = hex_pair(hex, 2), b = hex_pair(hex, 4);
    char buf[64];
    if (hex.size() == 8) {
        // For "#00000080" the last pair is 128, and 128 / 255 is written with two decimals:
        // rgba(0, 0, 0, 0.50).
        std::snprintf(buf, sizeof buf, "rgba(%d, %d, %d, %.2f)", r, g, b, hex_pair(hex, 6) / 255.0);
    } else {
        std::snprintf(buf, sizeof buf, "rgb(%d, %d, %d)", r, g, b);
    }
    return buf;
}

// A source counts only when its own font name is filled in; otherwise, as for any other source,
// font_family is used.
std::string get_effective_font(const DisplaySettings& s) {
    if (s.font_source == "Google Font" && !s.google_font.empty()) return s.google_font;
    if (s.font_source == "Web-Safe" && !s.websafe_font.empty()) return s.websafe_font;
    return s.font_family;
}

std::string get_google_font_link(const DisplaySettings& s) {
    // The reverse of the Google test in get_effective_font, so the stylesheet is linked just when
    // its font is the one in use. Change both together.
    if (s.font_source != "Google Font" || s.google_font.empty()) return {};
    return "<link rel=\"stylesheet\" href=\"https://fonts.googleapis.com/css2?family=" +
           page_escape::html_attribute(google_query_family(s.google_font)) +
           "&display=swap\">";
}

std::string get_font_face_css(const DisplaySettings& s, std::string_view base_path) {
    if (!s.fonts_dir) return {};
    std::error_code ec;
    std::filesystem::directory_iterator it(*s.fonts_dir, ec);
    if (ec) return {};  // absent or unreadable: no custom fonts
    std::string css;
    // Advancing with an error code does not throw: a failure makes the iterator the end one, and
    // the rules gathered so far are returned. The files come in no particular order.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto kind = font_files::kind_of(name);
        if (!kind) continue;
        if (!css.empty()) css += '\n';
        // The address starts with base_path, so the browser asks for the font under the prefix the
        // page itself is served at.
        css += "@font-face {\n"
               "    font-family: '" + page_escape::css_string(font_files::family_of(name)) + "';\n"
               "    src: url('" + page_escape::css_string(std::string(base_path) + "/fonts/" + name) +
               "') format('" + std::string(kind->format_hint) + "');\n"
               "    font-weight: normal;\n"
               "    font-style: normal;\n"
               "}";
    }
    return css;
}

// Only the background is converted by hex_to_rgba; the user and text colours go straight to
// css_value. `lang` sets the page's lang attribute and is handed on to the script; without it the
// attribute is left out.
std::string get_html(const DisplaySettings& s, std::string_view base_path,
                     const std::optional<LanguageTag>& lang) {
    using page_escape::css_string;
    using page_escape::css_value;
    // Computed first: a bad colour fails the page before anything is written.
    const std::string background = hex_to_rgba(s.background_color);
    const std::string font_faces = get_font_face_css(s, base_path);
    const std::string google_link = get_google_font_link(s);
    const std::string font = get_effective_font(s);

    std::string html;
    html.reserve(6144);
    html += "<!DOCTYPE html>\n";
    html += lang ? "<html lang=\"" + page_escape::html_attribute(lang->text()) + "\">\n" : "<html>\n";
    html += "<head>\n"
            "    <title>Transcription Display</title>\n";
    // The link and the font rules are empty when the settings call for none; the tests keep blank
    // lines out of the page.
    if (!google_link.empty()) html += "    " + google_link + "\n";
    html += "    <style>\n";
    if (!font_faces.empty()) html += font_faces + "\n";
    // The column stands on the bottom edge and grows upwards: the newest line and the
    // pending preview are always in view, and what leaves the view is the oldest.
    html += "        html, body {\n"
            "            height: 100%;\n"
            "        }\n"
            "        body {\n"
            "            margin: 0;\n"
            "            padding: 20px;\n"
            "            background: transparent;\n"
            "            font-family: '" + css_string(font) + "', sans-serif;\n"
            "            font-size: " + number_text(s.font_size) + "px;\n"
            "            color: white;\n"
            "            overflow: hidden;\n"
            "        }\n"
            "        #transcriptions {\n"
            "            position: absolute;\n"
            "            left: 20px;\n"
            "            right: 20px;\n"
            "            bottom: 20px;\n"
            "            overflow: hidden;\n"
            "        }\n"
            "        .transcription {\n"
            "            margin: 10px 0;\n"
            "            padding: 10px;\n"
            "            background: " + css_value(background) + ";\n"
            "            border-radius: 5px;\n"
            "            animation: slideIn 0.3s ease-out;\n"
            "            transition: opacity 1s ease-out;\n"
            "        }\n"
            "        .transcription.fading {\n"
            "            opacity: 0;\n"
            "        }\n"
            "        .timestamp {\n"
            "            color: #888;\n"
            "            font-size: 0.9em;\n"
            "            margin-inline-end: 10px;\n"
            "        }\n"
            "        .user {\n"
            "            color: " + css_value(s.user_color) + ";\n"
            "            font-weight: bold;\n"
            "            margin-inline-end: 10px;\n"
            "        }\n"
            "        .text {\n"
            "            color: " + css_value(s.text_color) + ";\n"
            "        }\n"
            "        .transcription.preview {\n"
            "            font-style: italic;\n"
            "        }\n"
            "        .preview-indicator {\n"
            "            color: #888;\n"
            "            font-size: 0.85em;\n"
            "            margin-inline-end: 5px;\n"
            "        }\n"
            "        @keyframes slideIn {\n"
            "            from {\n"
            "                opacity: 0;\n"
            "                transform: translateY(-10px);\n"
            "            }\n"
            "            to {\n"
            "                opacity: 1;\n"
            "                transform: translateY(0);\n"
            "            }\n"
            "        }\n"
            "    </style>\n"
            "</head>\n<body>\n"
            "    <div id=\"transcriptions\"></div>\n"
            "    <script>\n";
    // The script comes after the #transcriptions element because a browser runs an inline script
    // as soon as it has parsed it, and the element must exist by then.
    html += get_script(s.fade_after_seconds, s.max_lines, base_path, lang, s.translation_languages);
    html += "    </script>\n</body>\n</html>\n";
    return html;
}

}  // namespace qm::display_page
