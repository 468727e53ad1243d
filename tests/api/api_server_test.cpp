#include "backend/api_server.h"

#include "backend/app_controller.h"
#include "support/net_test_client.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::http_request;

class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_shared<Config>();
        controller = std::make_unique<AppController>(config);
        api = std::make_unique<APIServer>(*controller);
        serving = std::thread([this] { api->serve("127.0.0.1", 0); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (api->port() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        port = api->port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        api->stop();
        serving.join();
        api.reset();
        controller->shutdown();
    }

    test::TempHome home;
    std::shared_ptr<Config> config;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<APIServer> api;
    std::thread serving;
    unsigned short port = 0;
};

TEST_F(ApiServerTest, StatusAndVersion) {
    auto version = http_request(port, "GET", "/api/version");
    EXPECT_EQ(version.status, 200u);
    EXPECT_EQ(version.body, R"({"version":"2.0.19"})");

    auto status = http_request(port, "GET", "/api/status");
    EXPECT_EQ(status.status, 200u);
    const auto body = status.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "is_transcribing", "version", "engine_device",
                                              "web_server", "transcription_count", "remote_mode",
                                              "server_sync_enabled", "is_cloud_only"}));
}

TEST(ApiServerServeTest, StopFdEndsServing) {
    test::TempHome home;
    auto config = std::make_shared<Config>();
    AppController controller(config);
    APIServer api(controller);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread serving([&] { api.serve("127.0.0.1", 0, fds[0]); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (api.port() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(http_request(api.port(), "GET", "/api/version").status, 200u);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    serving.join();  // returns because the pipe became readable
    ::close(fds[0]);
    ::close(fds[1]);
    controller.shutdown();
}

TEST(ApiServerServeTest, TakenPortThrows) {
    test::TempHome home;
    auto config = std::make_shared<Config>();
    AppController controller(config);
    APIServer first(controller);
    std::thread serving([&] { first.serve("127.0.0.1", 0); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (first.port() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    APIServer second(controller);
    EXPECT_THROW(second.serve("127.0.0.1", first.port()), std::system_error);
    first.stop();
    serving.join();
    controller.shutdown();
}

}  // namespace
}  // namespace qm
