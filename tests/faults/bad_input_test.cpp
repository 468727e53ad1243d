// Hostile requests through the real executable: each gets a clear error and writes nothing.
#include "fault_harness.h"

#include "support/files.h"
#include "support/net_test_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every file under `root` with its size and contents (small files only here).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "app.lock") continue;
        std::string text;
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            text = s.str();
        }
        files[fs::relative(entry.path(), root).string()] = text;
    }
    return files;
}

std::string nested(std::size_t depth, bool objects) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += objects ? "{\"a\":" : "[";
        close += objects ? "}" : "]";
    }
    return open + "1" + close;
}

class BadInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend_ = start_backend("display:\n  font_size: 30\n").release();
        write_all(backend_->user_dir() / "fonts" / "good.ttf", "good font");
        write_all(backend_->home() / "secret.ttf", kSecret);
        write_all(backend_->user_dir() / "secret.woff", kSecret);
    }
    static void TearDownTestSuite() {
        EXPECT_TRUE(serving(*backend_));
        expect_clean_end_and_restart(*backend_);
        delete backend_;
    }
    void SetUp() override { before_ = snapshot(backend_->home()); }
    void TearDown() override {
        EXPECT_EQ(snapshot(backend_->home()), before_) << "a refused request changed a file";
        EXPECT_TRUE(serving(*backend_));
    }

    static constexpr const char* kSecret = "SECRET OUTSIDE THE FONTS DIRECTORY";
    static Backend* backend_;
    std::map<std::string, std::string> before_;
};

Backend* BadInputTest::backend_ = nullptr;

TEST_F(BadInputTest, OversizedBodyIsRefusedWith413) {
    const auto target = backend_->home() / "big.txt";
    const std::string text(17 * 1024 * 1024, 'x');
    const auto reply = backend_->post("/api/save-file", Json{{"path", target.string()}, {"text", text}}.dump());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"detail":"Request body too large"})");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(BadInputTest, DeeplyNestedJsonIsRefusedWithoutHarm) {
    const auto target = backend_->home() / "deep.txt";
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    };
    const std::vector<Case> cases{
        {"POST", "/api/save-file", nested(300000, false)},
        {"POST", "/api/save-file", nested(300000, true)},
        {"POST", "/api/save-file", R"({"path":")" + target.string() + R"(","text":"t","x":)" + nested(5000, false) + "}"},
        {"PUT", "/api/config", R"({"settings":)" + nested(300000, true) + "}"},
        {"PUT", "/api/config", R"({"settings":{"display":)" + nested(1000, true) + "}}"},
        {"POST", "/api/skip-version", R"({"version":)" + nested(100000, false) + "}"},
    };
    for (const auto& c : cases) {
        const auto reply = http_request(backend_->api_port(), c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 422) << c.path << " " << c.body.substr(0, 60);
        EXPECT_TRUE(reply.json()["detail"].is_array()) << reply.body;
        ASSERT_TRUE(serving(*backend_)) << "the process died on " << c.path;
    }
    EXPECT_FALSE(fs::exists(target));
    // Nesting that settings really use is still taken (and written: refresh the snapshot).
    const auto fine = backend_->put("/api/config", R"({"settings":{"display":{"font_size":30}}})");
    EXPECT_EQ(fine.status, 200) << fine.body;
}

TEST_F(BadInputTest, InvalidUtf8InBodiesIsRefused) {
    const auto target = backend_->home() / "utf8.txt";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/api/save-file", "{\"path\":\"" + target.string() + "\",\"text\":\"caf\xc3\"}"},
        {"/api/save-file", "{\"path\":\"" + target.string() + "\xff\",\"text\":\"x\"}"},
        {"/api/save-file", "{\"path\":\"" + target.string() + "\",\"text\":\"\xed\xa0\x80\"}"},  // a surrogate
        {"/api/config", "{\"settings\":{\"user\":{\"name\":\"\xfe\xff\"}}}"},
        {"/api/config", "{\"settings\":{\"us\xc0\xafr\":{\"name\":\"x\"}}}"},  // overlong '/'
    };
    for (const auto& [path, body] : cases) {
        const auto reply = http_request(backend_->api_port(), path == "/api/config" ? "PUT" : "POST", path, body);
        EXPECT_EQ(reply.status, 422) << path << ": " << reply.body;
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + "\xff"));
}

// What a web page of another origin makes the browser send, and a rebound DNS name: refused
// before any handler acts (the fixture checks that no file changed).
TEST_F(BadInputTest, CrossSiteRequestsAndReboundNamesAreRefused) {
    const auto target = backend_->home() / "cross-site.txt";
    const std::string save = Json{{"path", target.string()}, {"text", "x"}}.dump();
    struct Case {
        const char* method;
        const char* path;
        const char* content_type;
        std::string body;
    };
    const std::vector<Case> cases{
        {"POST", "/api/clear", "application/x-www-form-urlencoded", "a=b"},
        {"POST", "/api/start", "text/plain", ""},
        {"POST", "/api/stop", "multipart/form-data; boundary=b", "--b--\r\n"},
        {"POST", "/api/save-file", "text/plain", save},
        {"PUT", "/api/config", "text/plain", R"({"settings":{"display":{"font_size":99}}})"},
        {"POST", "/api/skip-version", "application/x-www-form-urlencoded", R"({"version":"9.9.9"})"},
        {"GET", "/obs/", "", ""},
    };
    const auto before = transcript(*backend_);
    for (const auto& c : cases) {
        for (const std::string& origin : std::vector<std::string>{"https://evil.example", "null",
                                                                  "http://127.0.0.1:" + std::to_string(backend_->obs_port())}) {
            std::map<std::string, std::string> headers{{"Origin", origin}};
            if (*c.content_type) headers["Content-Type"] = c.content_type;
            const auto reply = http_request(backend_->api_port(), c.method, c.path, c.body, headers);
            EXPECT_EQ(reply.status, 403) << c.path << " from " << origin;
            EXPECT_EQ(reply.body, R"({"detail":"Origin not allowed"})") << c.path << " from " << origin;
        }
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(transcript(*backend_), before);
    EXPECT_FALSE(http_request(backend_->api_port(), "GET", "/api/status").json()["is_transcribing"]);

    const auto display = static_cast<unsigned short>(backend_->obs_port());
    const auto api = static_cast<unsigned short>(backend_->api_port());
    for (const auto& [port, path] : {std::pair{display, "/ws"}, std::pair{api, "/obs/ws"}}) {
        WsTestClient feed;
        EXPECT_FALSE(feed.connect(port, path, {{"Origin", "https://evil.example"}})) << path;
        EXPECT_EQ(feed.refused_status(), 403u) << path;
    }
    const auto rebound = http_request(display, "GET", "/", "", {{"Host", "rebound.example:" + std::to_string(display)}});
    EXPECT_EQ(rebound.status, 400);
    EXPECT_EQ(rebound.body.find("<html"), std::string::npos);
    WsTestClient rebound_feed;
    EXPECT_FALSE(rebound_feed.connect(display, "/ws", {{"Host", "rebound.example"}}));
    EXPECT_EQ(rebound_feed.refused_status(), 400u);
}

TEST_F(BadInputTest, FontRouteRefusesEveryPathTrick) {
    const std::string home = backend_->home().string();
    const std::vector<std::string> tricks{
        "..%2Fsecret.woff", "%2E%2E%2Fsecret.woff", "%2e%2e%2f%2e%2e%2fsecret.ttf",
        "..%5Csecret.woff", "..%5C..%5Csecret.ttf", "..\\secret.woff", "%5Cetc%5Cpasswd",
        "%2Fetc%2Fpasswd", "%2F" + home.substr(1) + "%2Fsecret.ttf", "/" + home.substr(1) + "/secret.ttf",
        "good.ttf%00", "good.ttf%00.png", "%00", "secret.ttf%00good.ttf", "..", "%2E%2E", ".",
        "%252e%252e%252fsecret.woff", "../secret.woff", "../../secret.ttf", "fonts%2F..%2F..%2Fsecret.ttf",
        "good.ttf%2F", "good.ttf%2F.", "..%2F.quillmere%2Fconfig.yaml"};
    for (const auto& trick : tricks) {
        for (const auto& [port, prefix] : {std::pair{backend_->obs_port(), std::string("/fonts/")},
                                           std::pair{backend_->api_port(), std::string("/obs/fonts/")}}) {
            const auto reply = http_request(port, "GET", prefix + trick);
            EXPECT_TRUE(reply.status == 404 || reply.status == 400) << prefix << trick << " -> " << reply.status;
            EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << prefix << trick;
            EXPECT_EQ(reply.body.find("remote:"), std::string::npos) << prefix << trick;
        }
    }
    // The route itself works.
    const auto good = http_request(backend_->obs_port(), "GET", "/fonts/good.ttf");
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "good font");
    EXPECT_EQ(good.headers.at("content-type"), "font/ttf");
    EXPECT_EQ(http_request(backend_->api_port(), "GET", "/obs/fonts/good.ttf").body, "good font");
}

}  // namespace
}  // namespace qm::test
