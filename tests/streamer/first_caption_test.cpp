// The road from a first start to the first caption, through the real executable: settings
// that take effect without a reload, a refused key or a dead address told at once and in
// words, microphone failures in words.
#include "support/backend_process.h"
#include "support/fake_recognizer.h"
#include "support/net_test_client.h"
#include "support/process.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The ready event comes just before the API listens: retry the first request briefly.
void wait_listening(Backend& backend) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        try {
            if (backend.get("/api/version").status == 200) return;
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::string put_settings(Backend& backend, const nlohmann::json& settings, bool* reloaded = nullptr) {
    const auto reply = backend.put("/api/config", nlohmann::json{{"settings", settings}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    if (reloaded) *reloaded = body.value("engine_reloaded", false);
    return body.value("message", std::string());
}

// POST /api/start: whether it started, and the answer's message (a refusal's `detail`).
std::pair<bool, std::string> start(Backend& backend) {
    const auto reply = backend.post("/api/start");
    const auto body = reply.json();
    if (reply.status == 200) return {true, body.value("message", std::string())};
    return {false, body.value("detail", std::string())};
}

std::string state_of(Backend& backend) { return backend.get("/api/status").json().value("state", ""); }

// A port on which nothing listens: bound, then closed.
unsigned short closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class FirstCaption : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_virtual_mic({"/dev/null"}, mic_dir_.path()); }
    static TempDir mic_dir_;

    // An installation in cloud mode without a key.
    std::unique_ptr<Backend> start_without_key(const std::string& extra = {}) {
        Backend::Options options;
        options.settings_yaml = "remote:\n  mode: byok\n  deepgram_url: \"" + fake_.base_url() + "\"\n" + extra;
        auto backend = Backend::start(options);
        wait_listening(*backend);
        return backend;
    }

    FakeRecognizer fake_;
};
TempDir FirstCaption::mic_dir_;

TEST_F(FirstCaption, RecogniserSettingsTakeEffectWithoutAReload) {
    auto backend = start_without_key();
    // This build is not cloud-only: a cloud engine that cannot start is the error state.
    ASSERT_TRUE(backend->process()
                    .wait_for_event("state", 20s, {{"state", "error"}, {"message", "Failed to initialize engine"}})
                    .has_value());
    EXPECT_EQ(start(*backend), std::make_pair(false, std::string("Transcription engine not ready"))) << "no key yet";

    // The key alone: the engine is rebuilt at once and the start works.
    bool reloaded = false;
    EXPECT_EQ(put_settings(*backend, {{"remote", {{"byok_api_key", "the-key"}}}}, &reloaded),
              "Settings applied. Engine reloaded with the new recogniser settings.");
    EXPECT_TRUE(reloaded);
    // "Setup needed" has gone: the rebuilt engine reported itself ready.
    EXPECT_TRUE(backend->process()
                    .wait_for_event("state", 1s, {{"state", "ready"}, {"message", "Ready | Device: Deepgram (BYOK)"}})
                    .has_value());
    const auto started = start(*backend);
    ASSERT_TRUE(started.first) << started.second;
    ASSERT_TRUE(fake_.wait_for([](const FakeRecord& r) { return r.connections == 1; }));
    EXPECT_EQ(fake_.record().headers["authorization"], "Token the-key");

    // While recording: kept for the next start, and the answer says so.
    const std::string message = put_settings(*backend, {{"remote", {{"language", "de"}}}, {"user", {{"name", "Zoë"}}}}, &reloaded);
    EXPECT_EQ(message, "Settings applied successfully. The recogniser settings apply at the next start: "
                       "a recording is running.");
    EXPECT_FALSE(reloaded);
    EXPECT_EQ(state_of(*backend), "transcribing");
    fake_.send_text(deepgram_results("still the first", true));
    backend->post("/api/stop");

    ASSERT_TRUE(start(*backend).first);
    ASSERT_TRUE(fake_.wait_for_connections([](const auto& all) { return all.size() == 2; }));
    EXPECT_NE(fake_.connections().back().target.find("language=de"), std::string::npos)
        << fake_.connections().back().target;
    fake_.send_text(deepgram_results("the second", true));
    nlohmann::json last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto items = backend->get("/api/transcriptions").json();
        const auto& list = items["items"];
        if (!list.empty() && list.back().value("text", "") == "the second") {
            last = list.back();
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(last.is_object()) << "the second final never reached the transcript";
    EXPECT_EQ(last.value("user_name", ""), "Zoë") << last.dump();
    backend->post("/api/stop");

    // Idle again: an address change reaches the next start without any reload call.
    FakeRecognizer other;
    put_settings(*backend, {{"remote", {{"deepgram_url", other.base_url()}}}});
    ASSERT_TRUE(start(*backend).first);
    EXPECT_TRUE(other.wait_for([](const FakeRecord& r) { return r.connections == 1; }));
    backend->post("/api/stop");
}

TEST_F(FirstCaption, AFailedConnectionIsToldAtOnceWithItsReason) {
    auto backend = start_without_key("  byok_api_key: wrong\n");
    ASSERT_TRUE(backend->process().wait_for_event("state", 20s, {{"state", "ready"}}).has_value());
    struct Case {
        int status;  // the fake's answer to the upgrade; 0: the address is a closed port
        std::string message;
    } cases[] = {
        {401, "Failed to start recording: The recogniser refused the API key (401 Unauthorized)"},
        {403, "Failed to start recording: The recogniser refused the API key (403 Forbidden)"},
        {0, "Failed to start recording: Could not connect to the recogniser: the connection was refused "
            "(nothing listens at its address)"},
    };
    for (const auto& c : cases) {
        if (c.status) {
            put_settings(*backend, {{"remote", {{"deepgram_url", fake_.base_url()}}}});
            fake_.refuse_upgrades(c.status, 1);
        } else {
            put_settings(*backend, {{"remote", {{"deepgram_url", "ws://127.0.0.1:" + std::to_string(closed_port())}}}});
        }
        const auto begin = std::chrono::steady_clock::now();
        const auto [ok, message] = start(*backend);
        // Well inside the start's 15-second limit: it did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << c.message;
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(state_of(*backend), "ready");
    }
}

TEST(FirstCaptionMicrophone, MicrophoneFailuresAreToldInWords) {
    FakeRecognizer fake;
    struct Case {
        std::string mode;
        std::string device;
        std::string message;
    } cases[] = {
        {"--no-input", "default", "No microphone was found"},
        {"--fail", "default", "The microphone \"default\" could not be opened: Input/output error"},
        {"--fail", "1", "The microphone \"virtual_mic\" could not be opened: Input/output error"},
        {"--fail", "57", "There is no audio device 57 (GET /api/audio-devices lists them)"},
        {"--no-input", "0", "The audio device 0 \"speaker\" is not a microphone (it has no input channels)"},
    };
    for (const auto& c : cases) {
        TempDir mic;
        use_virtual_mic({c.mode}, mic.path());
        Backend::Options options;
        options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: k\n  deepgram_url: \"" + fake.base_url() +
                                "\"\naudio:\n  input_device: \"" + c.device + "\"\n";
        auto backend = Backend::start(options);
        wait_listening(*backend);
        ASSERT_TRUE(backend->process().wait_for_event("state", 20s, {{"state", "ready"}}).has_value());
        const auto [ok, message] = start(*backend);
        EXPECT_FALSE(ok) << c.mode << " " << c.device;
        EXPECT_EQ(message, "Failed to start recording: Audio stream error: " + c.message) << c.mode << " " << c.device;
    }
}

}  // namespace
}  // namespace qm::test
