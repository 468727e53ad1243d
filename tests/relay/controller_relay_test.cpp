/*
 * Checks that the application controller turns its settings into a running relay client with the
 * right options. Each test writes settings first, then starts server sync, then inspects the
 * client the controller has stored, since the options are taken from the settings at start. A fake
 * HTTP server receives the posts, and captured standard output shows what is logged.
 */
#include "backend/app_controller.h"

#include "relay/relay_client.h"
#include "support/captured_stdout.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Shares one Config between the test and the controller, so values set in a test body are the ones
// the controller reads.
class ControllerRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_shared<Config>();
        controller_ = std::make_unique<AppController>(config_);
    }
    void TearDown() override {
        // Takes the client out of the controller before stopping it, and skips tests that never
        // built one. This runs while the fake relay still exists.
        if (auto client = controller_->server_sync_client.exchange(nullptr)) client->stop();
    }

    // Members are destroyed in reverse order, so the controller goes first and the relay and home
    // directory outlive it.
    test::TempHome home_;
    test::FakeHttpServer relay_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<AppController> controller_;
};

TEST_F(ControllerRelayTest, MissingUrlBuildsNoClient) {
    config_->set("server_sync.url", "");
    test::CapturedStdout out;
    controller_->_start_server_sync();
    EXPECT_FALSE(controller_->server_sync_client.load());
    EXPECT_EQ(out.lines(), std::vector<std::string>{"Server sync enabled but no URL configured"});
}

TEST_F(ControllerRelayTest, ClientIsBuiltFromTheSettings) {
    config_->set("server_sync.url", relay_.base_url() + "/api/transcription");
    config_->set("server_sync.room", "panel");
    config_->set("server_sync.passphrase", "room-secret");
    config_->set("user.name", "Bo");
    config_->set("display.font_source", "System Font");
    config_->set("display.websafe_font", "");
    config_->set("display.user_color", "#112233");
    test::CapturedStdout out;
    controller_->_start_server_sync();
    auto client = controller_->server_sync_client.load();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->is_running());
    const auto& o = client->options();
    EXPECT_EQ(o.room, "panel");
    EXPECT_EQ(o.passphrase, "room-secret");
    EXPECT_EQ(o.user_name, "Bo");
    // The setting "System Font" is not passed through as it stands; the client sees it as "None".
    EXPECT_EQ(o.font_source, "None");
    EXPECT_FALSE(o.websafe_font);
    EXPECT_FALSE(o.google_font);
    EXPECT_FALSE(o.custom_font_file);
    EXPECT_EQ(o.fonts_dir, config_->fonts_dir());
    EXPECT_EQ(o.user_color, "#112233");
    // Neither this colour nor the background was set above, so both are defaults, while the user
    // colour is the configured one.
    EXPECT_EQ(o.text_color, "#FFFFFF");
    EXPECT_EQ(o.background_color, "#000000B3");
    EXPECT_TRUE(out.contains_line("Server sync started: room=panel"));

    client->send_transcription("hi");
    // The post may arrive after the call returns, so the test waits; the assertion also guards the
    // index into the requests.
    ASSERT_TRUE(relay_.wait_for_requests(1, 10s));
    const Json body = Json::parse(relay_.requests()[0].body);
    EXPECT_EQ(body["room"], "panel");
    EXPECT_EQ(body["user_color"], "#112233");
    // With no font chosen the member is left out altogether rather than sent empty.
    EXPECT_FALSE(body.contains("font_family"));
    // Waiting for the request's log line first means the search for the passphrase also covers
    // what was printed about sending.
    ASSERT_TRUE(out.wait_for_prefix("[Server Sync] HTTP request: ", 1, 10s));
    EXPECT_EQ(out.text().find("room-secret"), std::string::npos);
}

TEST_F(ControllerRelayTest, DefaultsWhenSettingsAreMissingAndNamedFontsArePassedOn) {
    config_->set("server_sync.url", relay_.base_url());
    // Room, passphrase and user name are left unset here, so the expectations below show their
    // fallbacks.
    config_->set("display.font_source", "Google Font");
    config_->set("display.google_font", "Lobster");
    test::CapturedStdout out;
    controller_->_start_server_sync();
    auto client = controller_->server_sync_client.load();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->options().room, "default");
    EXPECT_EQ(client->options().passphrase, "");
    EXPECT_EQ(client->options().user_name, "User");
    // A named font is known as soon as start has returned, without any file being configured.
    EXPECT_EQ(client->font_family(), "Lobster");
    EXPECT_EQ(client->font_type(), "google");
    EXPECT_TRUE(out.contains_line("Using Google Font: Lobster"));
}

}  // namespace
}  // namespace qm
