/*
 * Calls serve_font directly on a directory built for each test, without a server. Names of font
 * files inside it must give their bytes and a type chosen by extension, and the other names tried
 * must give one and the same 404, so the answer does not tell why a name was refused.
 */
#include "display/font_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace qm {
namespace {

namespace fs = std::filesystem;

class FontRoute : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qm-font-route-" + std::to_string(std::random_device{}()));
        dir_ = root_ / "fonts";
        fs::create_directories(dir_);
        write(dir_ / "Title.TTF", "ttf-bytes");
        write(dir_ / "a.otf", "otf");
        write(dir_ / "b.WoFf", "woff");
        // The length is given because the bytes start with a null, at which a plain literal would
        // end and leave the file empty.
        write(dir_ / "c.woff2", std::string("\0\1\2", 3));
        write(dir_ / "notes.txt", "text");
        write(root_ / "secret.ttf", "outside");
        fs::create_directories(dir_ / "folder.ttf");
        // The name looks like an ordinary font in the directory, but the file behind it lies
        // outside.
        fs::create_symlink(root_ / "secret.ttf", dir_ / "link.ttf");
    }
    void TearDown() override { fs::remove_all(root_); }
    static void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    fs::path root_, dir_;
};

TEST_F(FontRoute, ServesFontFilesWithTheirTypeByExtension) {
    struct Case { const char* name; const char* type; std::string body; };
    const Case cases[] = {
        {"Title.TTF", "font/ttf", "ttf-bytes"},
        {"a.otf", "font/otf", "otf"},
        {"b.WoFf", "font/woff", "woff"},
        {"c.woff2", "font/woff2", std::string("\0\1\2", 3)},
    };
    for (const auto& c : cases) {
        const auto answer = serve_font(dir_, c.name);
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(answer.content_type, c.type) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
}

TEST_F(FontRoute, RefusesEverythingElseWithTheSame404) {
    const char* refused[] = {"notes.txt", "missing.ttf", "..", ".", "", "../secret.ttf",
                             "fonts/Title.TTF", "..\\secret.ttf", "folder.ttf", "link.ttf",
                             ".ttf", "Title.TTF/"};
    for (const char* name : refused) {
        const auto answer = serve_font(dir_, name);
        EXPECT_EQ(answer.status, 404) << name;
        EXPECT_EQ(answer.body, "Font not found") << name;
        EXPECT_EQ(answer.content_type, "text/html; charset=utf-8") << name;
    }
    EXPECT_EQ(serve_font(std::nullopt, "Title.TTF").status, 404);
    EXPECT_EQ(serve_font(root_ / "absent", "Title.TTF").status, 404);
    // Eleven characters with a null after the ninth. Cut off at the null, the name would be the
    // existing Title.TTF and would be served.
    EXPECT_EQ(serve_font(dir_, std::string_view("Title.TTF\0x", 11)).status, 404);
}

}  // namespace
}  // namespace qm
