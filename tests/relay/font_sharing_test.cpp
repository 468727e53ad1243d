/*
 * Checks how a font is chosen and shared with the relay. Named fonts are simply announced, a
 * custom file is uploaded and then announced, and otherwise the fonts directory is uploaded
 * without announcing a font. Most tests build options, call choose, and compare its result, the
 * printed lines and the requests recorded by a fake server. The last test runs the whole client,
 * to check that posts carry font details only once the upload has finished.
 */
#include "relay/font_sharing.h"

#include "core/base64.h"
#include "relay/relay_client.h"
#include "support/captured_stdout.h"
#include "support/fake_http_server.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test::write_all;

// A fixture with a relay fake that records uploads, a fonts directory and a scratch area.
class FontSharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random suffix keeps test runs from sharing a directory, which matters because
        // teardown deletes it recursively.
        root_ = fs::temp_directory_path() / ("qm-fonts-" + std::to_string(rd()));
        fs::create_directories(root_ / "fonts");
        relay_.set_handler([this](const test::RecordedRequest&) {
            // The server may call this handler while the test thread replaces the answer, so both
            // sides take the lock.
            std::lock_guard lock(answer_mutex_);
            return upload_answer_;
        });
    }
    void TearDown() override { fs::remove_all(root_); }

    ServerSyncOptions options(const std::string& source) const {
        ServerSyncOptions o;
        // The path, query and fragment are there to be discarded: uploads must still go to
        // /api/fonts.
        o.url = relay_.base_url() + "/relay/post?room=x#frag";
        o.room = "studio";
        o.passphrase = "pw-never-printed";
        o.user_name = "Ann";
        o.fonts_dir = root_ / "fonts";
        o.font_source = source;
        return o;
    }

    std::vector<test::RecordedRequest> uploads() const { return relay_.requests(); }

    void set_answer(test::ScriptedResponse answer) {
        std::lock_guard lock(answer_mutex_);
        upload_answer_ = std::move(answer);
    }

    fs::path root_;
    // Declared before the relay, so the lock and the answer are destroyed after the server whose
    // handler uses them.
    std::mutex answer_mutex_;
    test::ScriptedResponse upload_answer_{200, R"({"message": "2 fonts stored"})", "application/json"};
    test::FakeHttpServer relay_;
};

TEST(Base64Test, StandardPaddedAlphabet) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
    };
    // The last case covers both non-alphanumeric symbols' neighbourhood and a zero byte: ff fe 00
    // encodes to "//4A", and the remaining 3e 3f to "Pj8=". Its explicit length stops the zero
    // byte from ending the string.
    for (const auto& [in, expected] : cases) EXPECT_EQ(base64_encode(in), expected);
    // 100 bytes encode to 136 characters, longer than the 76 at which MIME encoders break lines,
    // so wrapping would show up here.
    EXPECT_EQ(base64_encode(std::string(100, 'a')).find('\n'), std::string::npos);
}

TEST(FontSharingUrlTest, FontsUrlKeepsTheOriginOnly) {
    // Scheme, credentials, port and IPv6 brackets survive; path, query and fragment do not. A
    // string that isn't a URL throws instead of giving a guess.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://relay.example:8000/api/transcription?x=1#top", "http://relay.example:8000/api/fonts"},
        {"https://user:pw@relay.example/deep/path/", "https://user:pw@relay.example/api/fonts"},
        {"ws://localhost:8000", "ws://localhost:8000/api/fonts"},
        {"http://[::1]:9000/p", "http://[::1]:9000/api/fonts"},
    };
    for (const auto& [post, fonts] : cases) EXPECT_EQ(FontSharing::fonts_url(post), fonts);
    EXPECT_THROW(FontSharing::fonts_url("not a url"), std::invalid_argument);
}

TEST(FontSharingUrlTest, MimeByExtensionIgnoringCase) {
    EXPECT_EQ(FontSharing::font_mime("a.TTF"), "font/ttf");
    EXPECT_EQ(FontSharing::font_mime("a.Otf"), "font/otf");
    EXPECT_EQ(FontSharing::font_mime("a.woff"), "font/woff");
    EXPECT_EQ(FontSharing::font_mime("a.WOFF2"), "font/woff2");
    EXPECT_FALSE(FontSharing::font_mime("a.txt"));
    // A name that is only a dot and letters counts as having no extension, as in std::filesystem,
    // and a bare "ttf" has none either.
    EXPECT_FALSE(FontSharing::font_mime(".ttf"));
    EXPECT_FALSE(FontSharing::font_mime("ttf"));
}

TEST_F(FontSharingTest, NamedFontsNeedNoUpload) {
    // A font lies in the directory so that a mistaken directory upload would have something to
    // send; the request count of zero at the end rules that out.
    write_all(root_ / "fonts" / "a.ttf", "A");
    struct Case {
        std::string source, websafe, google, family, type, line;
    };
    // Both families are filled in each time, so only the source can decide which one is picked.
    const std::vector<Case> cases = {
        {"Web-Safe", "Georgia", "Lobster", "Georgia", "websafe", "Using web-safe font: Georgia"},
        {"Google Font", "Georgia", "Lobster", "Lobster", "google", "Using Google Font: Lobster"},
    };
    for (const auto& c : cases) {
        test::CapturedStdout out;
        auto o = options(c.source);
        o.websafe_font = c.websafe;
        o.google_font = c.google;
        const auto font = FontSharing(o).choose();
        ASSERT_TRUE(font);
        EXPECT_EQ(font->family, c.family);
        EXPECT_EQ(font->type, c.type);
        EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(relay_.request_count(), 0u);
}

TEST_F(FontSharingTest, CustomFileWithUpperCaseExtensionIsUploaded) {
    const fs::path file = root_ / "My Font.Bold.TTF";
    // The content starts with a zero byte, so its length is given explicitly; it checks that the
    // file is handled as binary.
    write_all(file, std::string("\x00\x01font-bytes\xff", 13));
    set_answer({200, R"({"ok": true})", "application/json"});
    auto o = options("Custom File");
    o.custom_font_file = file.string();
    test::CapturedStdout out;
    const auto font = FontSharing(o).choose();
    ASSERT_TRUE(font);
    // Only the last extension is removed, so the earlier dot stays in the family name.
    EXPECT_EQ(font->family, "My Font.Bold");
    EXPECT_EQ(font->type, "custom");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Uploading custom font: My Font.Bold.TTF (family: My Font.Bold)",
                                                    "Custom font uploaded: My Font.Bold"}));
    ASSERT_EQ(relay_.request_count(), 1u);
    // The list is returned by value, so the request is copied out of the temporary.
    const auto request = uploads()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/fonts");
    const Json body = Json::parse(request.body);
    // Comparing the dumped text of ordered JSON checks the order of the members as well as their
    // values.
    EXPECT_EQ(body.dump(), Json({{"room", "studio"},
                                 {"passphrase", "pw-never-printed"},
                                 {"fonts", Json::array({Json{{"name", "My Font.Bold.TTF"},
                                                             {"data", base64_encode(std::string("\x00\x01font-bytes\xff", 13))},
                                                             {"mime", "font/ttf"}}})}})
                               .dump());
    // The passphrase has to be in the request body, but must not reach the output.
    EXPECT_EQ(out.text().find("pw-never-printed"), std::string::npos);
}

TEST_F(FontSharingTest, CustomFileThatCannotBeUsedAnnouncesNoFont) {
    write_all(root_ / "fonts" / "dir.ttf", "D");  // must not be uploaded instead
    write_all(root_ / "notes.txt", "text");
    write_all(root_ / "ok.woff2", "W");
    struct Case {
        std::string file;
        // Left empty where the file is rejected before any request, so no answer is needed.
        std::optional<test::ScriptedResponse> answer;
        std::string expected_line;
        std::size_t uploads;
    };
    // The first two cases fail locally, with no request. The last two reach the relay: one gets an
    // error status, the other a 200 whose body isn't JSON, which also counts as a failure. The
    // text after that last prefix varies, so only the prefix is compared.
    const std::vector<Case> cases = {
        {(root_ / "missing.ttf").string(), std::nullopt, "Custom font file not found: " + (root_ / "missing.ttf").string(), 0},
        {(root_ / "notes.txt").string(), std::nullopt, "Invalid font file type: .txt", 0},
        {(root_ / "ok.woff2").string(), test::ScriptedResponse{413, "too big", "text/plain"}, "Custom font upload failed: 413", 1},
        {(root_ / "ok.woff2").string(), test::ScriptedResponse{200, "<html>", "text/html"}, "Error uploading custom font: ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_line);
        if (c.answer) set_answer(*c.answer);
        // The relay's count keeps growing across the cases, so each one is measured by the
        // difference.
        const std::size_t before = relay_.request_count();
        auto o = options("Custom File");
        o.custom_font_file = c.file;
        test::CapturedStdout out;
        EXPECT_FALSE(FontSharing(o).choose());
        EXPECT_EQ(out.count_lines_starting_with(c.expected_line), 1u) << out.text();
        // This line belongs to the directory upload; its absence shows that a failed custom file
        // does not fall back to the directory.
        EXPECT_EQ(out.count_lines_starting_with("Prepared font for upload: "), 0u);
        EXPECT_EQ(relay_.request_count() - before, c.uploads);
    }
}

TEST_F(FontSharingTest, DirectoryUploadSendsEveryReadableFontFile) {
    write_all(root_ / "fonts" / "a.ttf", "AAAA");
    write_all(root_ / "fonts" / "B.OTF", "BB");
    write_all(root_ / "fonts" / "readme.txt", "not a font");
    // A directory with a font extension must be passed over, because only regular files can be
    // uploaded.
    fs::create_directories(root_ / "fonts" / "folder.woff");
    // A regular file whose read fails even for root: reading this process's memory at 0.
    fs::create_symlink("/proc/self/mem", root_ / "fonts" / "broken.woff");

    struct Case {
        std::string source;
        std::optional<std::string> websafe, custom;
    };
    // A custom source with no file set takes the same route as "None": the whole directory is
    // uploaded.
    const std::vector<Case> cases = {{"None", {}, {}}, {"Web-Safe", "", {}}, {"Custom File", {}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::size_t before = relay_.request_count();
        auto o = options(c.source);
        o.websafe_font = c.websafe;
        o.custom_font_file = c.custom;
        test::CapturedStdout out;
        // Nothing is returned even though the upload succeeds: sharing a directory offers files
        // but selects no font.
        EXPECT_FALSE(FontSharing(o).choose());
        // Both fonts travel in a single request.
        ASSERT_EQ(relay_.request_count(), before + 1);
        const Json body = Json::parse(uploads().back().body);
        // Directory iteration has no specified order, so names are collected in a set and the
        // other members are checked by name.
        std::set<std::string> names;
        for (const auto& font : body["fonts"]) {
            names.insert(font["name"]);
            EXPECT_EQ(font["mime"], font["name"] == "a.ttf" ? "font/ttf" : "font/otf");
            EXPECT_EQ(font["data"], base64_encode(font["name"] == "a.ttf" ? "AAAA" : "BB"));
        }
        EXPECT_EQ(names, (std::set<std::string>{"a.ttf", "B.OTF"}));
        EXPECT_TRUE(out.contains_line("Prepared font for upload: a.ttf"));
        EXPECT_TRUE(out.contains_line("Prepared font for upload: B.OTF"));
        // The unreadable file is reported once per run and left out, without stopping the other
        // two.
        EXPECT_EQ(out.count_lines_starting_with("Error reading font file " + (root_ / "fonts" / "broken.woff").string() + ": "), 1u);
        // The text after the colon is the "message" member of the fixture's default answer.
        EXPECT_TRUE(out.contains_line("Fonts uploaded successfully: 2 fonts stored"));
    }
}

TEST_F(FontSharingTest, DirectoryUploadOutcomes) {
    write_all(root_ / "fonts" / "a.ttf", "A");
    // A JSON object without a message still counts as success, with nothing after the colon. Valid
    // JSON that is not an object, such as [1, 2], is reported as an error.
    const std::vector<std::pair<test::ScriptedResponse, std::string>> cases = {
        {{200, R"({"stored": 1})", "application/json"}, "Fonts uploaded successfully: "},
        {{413, "too large", "text/plain"}, "Font upload failed: 413"},
        {{200, R"([1, 2])", "application/json"}, "Error uploading fonts: "},
    };
    for (const auto& [answer, line] : cases) {
        set_answer(answer);
        test::CapturedStdout out;
        FontSharing(options("None")).choose();
        EXPECT_EQ(out.count_lines_starting_with(line), 1u) << out.text();
    }
    auto o = options("None");
    // Nothing listens on this port, so the connection itself fails; that is printed like a bad
    // answer and does not escape as an exception.
    o.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/post";
    test::CapturedStdout out;
    FontSharing(o).choose();
    EXPECT_EQ(out.count_lines_starting_with("Error uploading fonts: "), 1u) << out.text();
}

TEST_F(FontSharingTest, DirectoryWithoutFontFilesSendsAndPrintsNothing) {
    // These match by extension, one of them in upper case, but are directories, so there is still
    // nothing to send.
    fs::create_directories(root_ / "fonts" / "nested.ttf");
    fs::create_directories(root_ / "fonts" / "other.WOFF2");
    write_all(root_ / "fonts" / "notes.txt", "x");
    test::CapturedStdout out;
    EXPECT_FALSE(FontSharing(options("None")).choose());
    auto absent = options("None");
    // A missing directory and, further down, no directory at all are treated like one without
    // fonts: no request and no message. One capture spans all three calls.
    absent.fonts_dir = root_ / "no-such-dir";
    EXPECT_FALSE(FontSharing(absent).choose());
    absent.fonts_dir.reset();
    EXPECT_FALSE(FontSharing(absent).choose());
    EXPECT_TRUE(out.lines().empty());
    EXPECT_EQ(relay_.request_count(), 0u);
}

// Posts made while a custom upload is still running carry no font members; posts after it
// carry both.
TEST_F(FontSharingTest, ClientPublishesFamilyAndTypeTogetherAfterTheUpload) {
    const fs::path file = root_ / "Brand.otf";
    write_all(file, "OTF");
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    relay_.set_handler([&](const test::RecordedRequest& request) {
        // Only the font upload is held back; ordinary posts are answered at once, so one can
        // overtake it.
        if (request.target == "/api/fonts") {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
        }
        return test::ScriptedResponse{};
    });
    auto releaser = [&] {
        {
            // The flag changes under the lock, so the waiting handler cannot miss the wake-up
            // between testing it and going to sleep. Running this twice is harmless because the
            // flag only ever becomes true.
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
    };
    struct ReleaseOnExit {
        std::function<void()> fn;
        ~ReleaseOnExit() { fn(); }
    } release_on_exit{releaser};

    auto o = options("Custom File");
    o.custom_font_file = file.string();
    test::CapturedStdout out;
    ServerSyncClient client(o);
    // Start runs on its own thread so that this one can send a post while the upload is still
    // waiting for its answer.
    std::thread starter([&] { client.start(); });
    ASSERT_TRUE(relay_.wait_for_requests(1, 10s));  // the upload is held back
    client.send_transcription("during upload");
    ASSERT_TRUE(relay_.wait_for_requests(2, 10s));
    releaser();
    // After the join, start has finished, so the family and type can be expected to be in place.
    starter.join();
    EXPECT_EQ(client.font_family(), "Brand");
    EXPECT_EQ(client.font_type(), "custom");
    client.send_transcription("after upload");
    ASSERT_TRUE(relay_.wait_for_requests(3, 10s));
    // Both posts must have been logged before the client stops and the output is examined.
    ASSERT_TRUE(out.wait_for_prefix("[Server Sync] HTTP request: ", 2, 10s));
    client.stop();

    const auto requests = uploads();
    // Request 0 is the upload; the waits above fix the order of the two posts that follow it.
    const Json during = Json::parse(requests[1].body);
    const Json after = Json::parse(requests[2].body);
    EXPECT_FALSE(during.contains("font_family"));
    EXPECT_FALSE(during.contains("font_type"));
    EXPECT_EQ(after["font_family"], "Brand");
    EXPECT_EQ(after["font_type"], "custom");
    // The font members must not displace "room" as the first key.
    EXPECT_EQ(after.items().begin().key(), "room");
    EXPECT_TRUE(out.contains_line("[Server Sync] No font configured (font_source=Custom File)"));
    EXPECT_TRUE(out.contains_line("[Server Sync] Sending with font: Brand (custom)"));
    EXPECT_EQ(out.text().find("pw-never-printed"), std::string::npos);
}

}  // namespace
}  // namespace qm
