/*
 * Checks the HTML page generated from the display settings, mostly by looking for pieces of text
 * in it. Colour conversion is tested on its own first, then the effect of each setting on the
 * page, the order of its parts, and the font rules made from a directory of files. The last test
 * puts markup and quotes into names, colours and the base path and checks that they do not end the
 * element or string they are written into.
 */
#include "display/display_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using display_page::get_html;
using display_page::hex_to_rgba;

// The leading '#' characters are dropped, then the length decides: six digits give rgb, eight give
// rgba, and another length returns the rest unchanged, as "#FFF" gives "FFF". Alpha is the last
// byte divided by 255: B3 is 179, so 0.70, while 01 is about 0.004 and prints as 0.00.
TEST(HexToRgba, ConvertsColoursWithTwoDecimalAlpha) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#000000B3", "rgba(0, 0, 0, 0.70)"},
        {"#FFFFFF80", "rgba(255, 255, 255, 0.50)"},
        {"#000000FF", "rgba(0, 0, 0, 1.00)"},
        {"#00000000", "rgba(0, 0, 0, 0.00)"},
        {"#4CAF50", "rgb(76, 175, 80)"},
        {"#FF8800", "rgb(255, 136, 0)"},
        {"#ff8800", "rgb(255, 136, 0)"},
        {"##aBcDeF01", "rgba(171, 205, 239, 0.00)"},
        {"4CAF50", "rgb(76, 175, 80)"},
        {"#FFF", "FFF"},
        {"", ""},
        {"#", ""},
        {"#12345", "12345"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(hex_to_rgba(input), expected) << input;
    }
}

// Each input has six or eight characters after the '#', so its length alone would pass. The space,
// the plus sign and the 0x prefix are forms that lenient number parsers such as strtol accept, so
// each character has to be checked as a hex digit.
TEST(HexToRgba, RejectsSixOrEightNonHexCharacters) {
    for (const std::string bad : {"#GGGGGG", "#00000Z00", "#12 456", "#+12345", "#0x1234"}) {
        EXPECT_THROW(hex_to_rgba(bad), display_page::InvalidColor) << bad;
    }
}

// One change to the default settings, with the pieces of text the page must then contain and those
// it must not.
struct PageCase {
    std::string name;
    std::function<void(DisplaySettings&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(DisplayPage, WritesSettingsIntoThePage) {
    const std::vector<PageCase> cases = {
        {"defaults", [](DisplaySettings&) {},
         {"<title>Transcription Display</title>", "font-family: 'Arial', sans-serif;",
          "font-size: 16px;", "background: rgba(0, 0, 0, 0.70);", "color: #4CAF50;",
          "color: #FFFFFF;", "const fadeAfterSeconds = 10;", "const maxLines = 50;",
          "'ws://' + window.location.host + '/ws'", "<div id=\"transcriptions\"></div>"},
         {"fonts.googleapis.com", "@font-face"}},
        {"google font", [](DisplaySettings& s) { s.font_source = "Google Font"; s.google_font = "Open Sans"; },
         {"<link rel=\"stylesheet\" href=\"https://fonts.googleapis.com/css2?family=Open+Sans&display=swap\">",
          "font-family: 'Open Sans', sans-serif;"},
         {}},
        {"google font empty falls back", [](DisplaySettings& s) { s.font_source = "Google Font"; s.google_font = ""; s.font_family = "Verdana"; },
         {"font-family: 'Verdana', sans-serif;"}, {"fonts.googleapis.com"}},
        {"web-safe", [](DisplaySettings& s) { s.font_source = "Web-Safe"; s.websafe_font = "Georgia"; },
         {"font-family: 'Georgia', sans-serif;"}, {"fonts.googleapis.com"}},
        {"web-safe empty falls back", [](DisplaySettings& s) { s.font_source = "Web-Safe"; s.websafe_font = ""; s.font_family = "Tahoma"; },
         {"font-family: 'Tahoma', sans-serif;"}, {}},
        {"custom file uses family", [](DisplaySettings& s) { s.font_source = "Custom File"; s.font_family = "My Font"; },
         {"font-family: 'My Font', sans-serif;"}, {}},
        {"unknown source", [](DisplaySettings& s) { s.font_source = "whatever"; s.google_font = "Lato"; },
         {"font-family: 'Arial', sans-serif;"}, {"Lato"}},
        {"numbers", [](DisplaySettings& s) { s.font_size = 24.5; s.fade_after_seconds = 0; s.max_lines = 0; },
         {"font-size: 24.5px;", "const fadeAfterSeconds = 0;", "const maxLines = 0;"}, {}},
        {"negative fade", [](DisplaySettings& s) { s.fade_after_seconds = -3; },
         {"const fadeAfterSeconds = -3;"}, {}},
        {"colours as stored", [](DisplaySettings& s) { s.user_color = "red"; s.text_color = "#abc"; s.background_color = "#FFF"; },
         {"color: red;", "color: #abc;", "background: FFF;"}, {}},
        {"base path", [](DisplaySettings&) {},
         {"'ws://' + window.location.host + '/obs/ws'"}, {}},
    };
    for (const auto& c : cases) {
        DisplaySettings s;
        c.change(s);
        // The base path is an argument and not a setting, so this case is picked out by its name.
        // Renaming it in the table would make it run with an empty base and fail.
        const std::string html = get_html(s, c.name == "base path" ? "/obs" : "");
        for (const auto& f : c.present) EXPECT_NE(html.find(f), std::string::npos) << c.name << ": " << f;
        for (const auto& f : c.absent) EXPECT_EQ(html.find(f), std::string::npos) << c.name << ": " << f;
    }
}

TEST(DisplayPage, BadBackgroundFailsGeneration) {
    DisplaySettings s;
    // Six characters that are not hex digits make the background conversion throw, and get_html
    // passes the exception on. User and text colours are written as stored, which is why "red"
    // works for them above.
    s.background_color = "#zzzzzz";
    EXPECT_THROW(get_html(s), display_page::InvalidColor);
}

TEST(DisplayPage, StyleRulesComeInOrder) {
    const std::string html = get_html(DisplaySettings{});
    const std::vector<std::string> order = {
        "<!DOCTYPE html>", "<head>", "<title>", "<style>", "body {", "#transcriptions {",
        ".transcription {", ".transcription.fading {", ".timestamp {", ".user {", ".text {",
        ".transcription.preview {", ".preview-indicator {", "@keyframes slideIn {", "</style>",
        "<body>", "<div id=\"transcriptions\"></div>", "<script>", "</script>", "</html>"};
    // Each search starts just after the previous match, so a piece that occurs only earlier in the
    // page counts as missing.
    std::size_t at = 0;
    for (const auto& piece : order) {
        const auto found = html.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " missing or out of order";
        at = found + piece.size();
    }
    // Exactly one style and one script element.
    EXPECT_EQ(html.find("<style>", html.find("<style>") + 1), std::string::npos);
    // Searching from one past the first match finds a second one if there is any.
    EXPECT_EQ(html.find("<script>", html.find("<script>") + 1), std::string::npos);
}

// Gives each test a new directory under the system's temporary path and deletes it afterwards. The
// random suffix keeps runs at the same time from sharing files.
class FontsDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qm-page-fonts-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The content is a single letter, not a font, so the rules expected below can rest only on the
    // file's name and extension.
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    fs::path dir_;
};

// The family is the file name without its extension, and the extension picks the format, in either
// case: "Title.TTF" counts as truetype. The text file gets no rule.
TEST_F(FontsDir, OneFontFaceRulePerFontFile) {
    touch("My Font.woff2");
    touch("Title.TTF");
    touch("notes.txt");
    touch("Old.otf");
    touch("Web.woff");
    DisplaySettings s;
    s.fonts_dir = dir_;
    const std::string css = display_page::get_font_face_css(s);
    EXPECT_NE(css.find("font-family: 'My Font';\n    src: url('/fonts/My Font.woff2') format('woff2');\n"
                       "    font-weight: normal;\n    font-style: normal;"),
              std::string::npos)
        << css;
    EXPECT_NE(css.find("url('/fonts/Title.TTF') format('truetype')"), std::string::npos);
    EXPECT_NE(css.find("url('/fonts/Old.otf') format('opentype')"), std::string::npos);
    EXPECT_NE(css.find("url('/fonts/Web.woff') format('woff')"), std::string::npos);
    EXPECT_EQ(css.find("notes"), std::string::npos);
    EXPECT_EQ(css.find("}@font-face"), std::string::npos);  // rules separated by line breaks

    // The base path goes before /fonts/ in the address, as it does before /ws in the page's
    // script.
    EXPECT_NE(display_page::get_font_face_css(s, "/obs").find("url('/obs/fonts/Web.woff')"),
              std::string::npos);
    // Rules sit inside the style element, before the fixed rules.
    const std::string html = get_html(s);
    EXPECT_LT(html.find("<style>"), html.find("@font-face"));
    EXPECT_LT(html.find("@font-face"), html.find("body {"));
}

// A directory that does not exist and a setting with no directory both give an empty string, not
// an error.
TEST_F(FontsDir, MissingDirectoryGivesNoRules) {
    DisplaySettings s;
    s.fonts_dir = dir_ / "absent";
    EXPECT_EQ(display_page::get_font_face_css(s), "");
    s.fonts_dir.reset();
    EXPECT_EQ(display_page::get_font_face_css(s), "");
}

TEST_F(FontsDir, HostileNamesCannotLeaveTheirPlace) {
    // As a CSS string the quote becomes \' and '<' becomes \3c with a space after it. That space
    // ends the hex escape; without it the following b would be read as one more digit.
    touch("x');}<b.ttf");  // a file name cannot hold '/'; quote and '<' it can
    DisplaySettings s;
    s.fonts_dir = dir_;
    s.font_family = "A'</style><script>alert(2)</script>";
    s.user_color = "red;}</style><script>alert(3)</script>";
    s.text_color = "blue\" onload=\"x";
    // Eleven characters follow the '#', neither six nor eight, so the conversion returns them
    // instead of throwing and the text does reach the page.
    s.background_color = "#</style><b>";
    s.font_source = "Google Font";
    s.google_font = "Evil\"><script>alert(4)</script>";
    const std::string html = get_html(s, "/a'</script>");
    EXPECT_EQ(html.find("<script>alert"), std::string::npos) << html;
    // The first and the last match being the same place means the closing tag occurs once, so no
    // setting has added another.
    EXPECT_EQ(html.find("</style>"), html.rfind("</style>")) << "only the real end of the style";
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>")) << "only the real end of the script";
    // The Google font stays inside its attribute, still the stored name once decoded.
    EXPECT_NE(html.find("family=Evil&quot;&gt;&lt;script&gt;alert(4)&lt;/script&gt;&display=swap\">"),
              std::string::npos);
    // A quote in a name is escaped inside its CSS string.
    EXPECT_NE(html.find("font-family: 'x\\');}\\3c b';"), std::string::npos) << html;
}

}  // namespace
}  // namespace qm
