// The control API through the real executable.
#include "support/backend_process.h"
#include "support/net_test_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::test {
namespace {

unsigned short api_port(Backend& backend) { return static_cast<unsigned short>(backend.api_port()); }

// The ready event comes just before the API listens: retry the first request briefly.
bool wait_listening(unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            return http_request(port, "GET", "/api/version").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

// In BYOK mode: the engine is ready without a model.
TEST(ApiEndToEndTest, StatusControlChannelSettingsAndSafeForms) {
    Backend::Options options;
    options.settings_yaml = kByokSettings;
    auto backend = Backend::start(options);
    const auto port = api_port(*backend);
    ASSERT_TRUE(wait_listening(port));

    auto status = http_request(port, "GET", "/api/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.json().begin().key(), "state");
    EXPECT_EQ(http_request(port, "GET", "/api/version").body, R"({"version":"2.0.19"})");

    WsTestClient control;
    ASSERT_TRUE(control.connect(port, "/ws/control"));
    auto greeting = control.receive();
    ASSERT_TRUE(greeting);
    auto message = nlohmann::ordered_json::parse(*greeting);
    EXPECT_EQ(message["type"], "state_changed");
    EXPECT_EQ(message["message"], "Connected");

    // Once the engine is built from the current settings, a display-only update reloads nothing.
    std::string state = message["state"];
    while (state == "initializing") {
        auto next = control.receive();
        ASSERT_TRUE(next);
        state = nlohmann::ordered_json::parse(*next)["state"];
    }
    ASSERT_EQ(state, "ready");

    // A settings update is written to the file, read back, and pushed into the display server.
    auto update = http_request(port, "PUT", "/api/config", R"({"settings":{"display":{"font_size":24}}})");
    EXPECT_EQ(update.status, 200u);
    EXPECT_EQ(update.body,
              R"({"status":"ok","message":"Settings applied successfully.","engine_reloaded":false})");
    const auto page = http_request(static_cast<unsigned short>(backend->obs_port()), "GET", "/");
    EXPECT_NE(page.body.find("font-size: 24px;"), std::string::npos);
    EXPECT_EQ(http_request(port, "GET", "/api/config").json()["display"]["font_size"], 24);
    std::ifstream file(backend->user_dir() / "config.yaml");
    std::string yaml((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(yaml.find("font_size: 24"), std::string::npos);

    // Safe forms: foreign Host, foreign Origin on the control channel, non-JSON bodies.
    EXPECT_EQ(http_request(port, "GET", "/api/status", "", {{"Host", "rebound.example"}}).status, 400u);
    WsTestClient foreign;
    EXPECT_FALSE(foreign.connect(port, "/ws/control", {{"Origin", "http://evil.example"}}));
    EXPECT_EQ(foreign.refused_status(), 403u);
    const auto target = backend->home() / "saved.txt";
    auto form = http_request(port, "POST", "/api/save-file",
                             nlohmann::json{{"path", target.string()}, {"text", "x"}}.dump(),
                             {{"Content-Type", "text/plain"}});
    EXPECT_EQ(form.status, 422u);
    EXPECT_FALSE(std::filesystem::exists(target));

    control.close();
    EXPECT_EQ(backend->terminate(), 0);
}

}  // namespace
}  // namespace qm::test
