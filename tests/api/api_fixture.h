#pragma once

#include "backend/api_server.h"
#include "backend/app_controller.h"
#include "support/eventually.h"
#include "support/net_test_client.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace qm::test {

// An engine that is ready at once and records nothing.
class ReadyEngine : public TranscriptionEngine {
public:
    void set_callbacks(ResultCallback, ResultCallback) override {}
    bool initialize() override { return true; }
    bool is_ready() const override { return true; }
    bool start_recording() override { return true; }
    void stop_recording() override {}
    void stop() override {}
    std::optional<std::string> mode() const override { return "byok"; }
};

// A controller on a temporary HOME and an APIServer serving it on an ephemeral port, on a
// thread owned by the fixture.
class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_shared<Config>();
        controller = std::make_unique<AppController>(config);
        controller->on_state_changed.set([this](const std::string&, const std::string&) {
            ++printed_states;
        });
        before_api();
        api = std::make_unique<APIServer>(*controller);
        serving = std::thread([this] { api->serve("127.0.0.1", 0); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (api->port() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        port = api->port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        api->stop();
        serving.join();
        api.reset();
        controller->shutdown();
    }

    // Runs after the controller is built and before the API server is (a test that wants the
    // /obs mount gives the controller a display server here).
    virtual void before_api() {}

    HttpAnswer get(const std::string& target, const HeaderPairs& headers = {}) {
        return http_request(port, "GET", target, "", headers);
    }
    HttpAnswer send(const std::string& method, const std::string& target,
                    const std::string& body = "", const HeaderPairs& headers = {}) {
        return http_request(port, method, target, body, headers);
    }

public:
    // Waits until `predicate` holds or the deadline passes.
    static bool eventually(const std::function<bool()>& predicate,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return test::eventually(predicate, timeout);
    }

protected:
    // Today at hh:mm:ss local time.
    static Clock::time_point at(int hour, int minute, int second) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        return Clock::from_time_t(std::mktime(&local));
    }

    TempHome home;
    std::shared_ptr<Config> config;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<APIServer> api;
    std::thread serving;
    unsigned short port = 0;
    std::atomic<int> printed_states{0};
};

}  // namespace qm::test
