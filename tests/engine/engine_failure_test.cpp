/*
 * Builds a table of servers and settings that each keep the Deepgram engine from connecting,
 * starts one engine per row at the same time, and then checks the rows in turn. Every start has to
 * end alike, with false, the same last error and an idle recogniser, while the texts given to the
 * error callback differ by cause. Rows and running engines are matched by index. The fake servers
 * belong to the table and have to outlive the engines that talk to them.
 */
#include "recognition/deepgram_transcription_engine.h"

#include "engine_env.h"
#include "engine_harness.h"
#include "support/engine_log_capture.h"
#include "support/fake_recognizer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Every start that does not reach a ready connection returns false after the full 15 seconds.
// The cases run side by side so the group costs one wait.
TEST(EngineFailedStart, EveryFailureWaitsTheFullTimeAndReportsItsText) {
    struct Case {
        std::string name;
        // Null in the rows where nothing listens at the address.
        std::unique_ptr<FakeRecognizer> fake;
        std::vector<std::pair<std::string, Config::Value>> settings;
        // Expected error-callback texts: exact, or a prefix when ending in "*".
        std::vector<std::string> errors;
        // An empty log_text means that the row makes no claim about the log.
        std::string log_level, log_text;
    };
    auto fake_with = [](FakeHandshake handshake, std::string reply = {}) {
        FakeRecognizerOptions options;
        options.handshake = handshake;
        options.handshake_reply = std::move(reply);
        return std::make_unique<FakeRecognizer>(options);
    };
    auto managed = [](const FakeRecognizer& fake) {
        return std::vector<std::pair<std::string, Config::Value>>{
            {"remote.mode", "managed"}, {"remote.server_url", fake.base_url()}, {"remote.auth_token", "t"}};
    };
    std::vector<Case> cases;
    const std::string refused = "ws://127.0.0.1:" + std::to_string(refused_port());
    cases.push_back({"refused", nullptr,
                     {{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}, {"remote.deepgram_url", refused}},
                     {"WebSocket error: *"}, "", ""});
    cases.push_back({"refused managed", nullptr,
                     {{"remote.mode", "managed"}, {"remote.server_url", "http" + refused.substr(2)},
                      {"remote.auth_token", "t"}},
                     {"WebSocket error: *"}, "", ""});
    cases.push_back({"capital scheme", nullptr,
                     {{"remote.mode", "managed"}, {"remote.server_url", "HTTPS://127.0.0.1:1"},
                      {"remote.auth_token", "t"}},
                     {"WebSocket error: *"}, "", ""});
    {
        auto fake = fake_with(FakeHandshake::refuse, R"({"type":"error","message":"bad token"})");
        // Read from the fake before it is moved into the table, since the pointer is null after
        // the move. The blocks below keep the same order.
        auto settings = managed(*fake);
        cases.push_back({"refusal", std::move(fake), settings, {"Proxy auth error: bad token"},
                         "error", "Auth error from proxy: bad token"});
    }
    {
        // Without a message field the text falls back to "unknown error", in the callback and in
        // the log.
        auto fake = fake_with(FakeHandshake::refuse, R"({"type":"error"})");
        auto settings = managed(*fake);
        cases.push_back({"refusal without message", std::move(fake), settings,
                         {"Proxy auth error: unknown error"}, "error", "Auth error from proxy: unknown error"});
    }
    {
        const std::string reply = R"({"type":"transcript","text":"early"})";
        auto fake = fake_with(FakeHandshake::raw, reply);
        auto settings = managed(*fake);
        // A JSON object of the wrong type is only logged as a warning. The empty list demands that
        // the error callback stays quiet.
        cases.push_back({"wrong reply", std::move(fake), settings, {}, "warning",
                         "Unexpected handshake message: " + reply});
    }
    {
        auto fake = fake_with(FakeHandshake::raw, "not json");
        auto settings = managed(*fake);
        cases.push_back({"non-JSON reply", std::move(fake), settings, {"WebSocket error: *"}, "", ""});
    }
    {
        // Valid JSON but an array, so it gets past the parser and fails for not being an object.
        auto fake = fake_with(FakeHandshake::raw, R"(["ready"])");
        auto settings = managed(*fake);
        cases.push_back({"non-object reply", std::move(fake), settings, {"WebSocket error: *"}, "", ""});
    }
    {
        auto fake = fake_with(FakeHandshake::silent);
        auto settings = managed(*fake);
        // Waiting for the proxy's reply has a time limit of its own, so this row reports a second
        // timeout besides that of the start.
        cases.push_back({"silent proxy", std::move(fake), settings, {"Timed out waiting for proxy ready message"},
                         "error", "Timed out waiting for proxy ready message"});
    }
    {
        // The server speaks TLS correctly, but its certificate is not the one named in
        // SSL_CERT_FILE, so the connection has to fail on trust alone.
        FakeRecognizerOptions options;
        options.tls = true;
        options.cert_file = engine_files().untrusted.cert_file;
        options.key_file = engine_files().untrusted.key_file;
        auto fake = std::make_unique<FakeRecognizer>(options);
        std::vector<std::pair<std::string, Config::Value>> settings{
            {"remote.mode", "byok"}, {"remote.byok_api_key", "k"}, {"remote.deepgram_url", fake->base_url()}};
        cases.push_back({"untrusted certificate", std::move(fake), settings, {"WebSocket error: *"}, "", ""});
    }

    TempHome home;
    EngineLogCapture log;
    struct Running {  // the engine is destroyed first: its threads may still be reporting
        std::shared_ptr<Config> config;
        std::unique_ptr<EngineEvents> events;
        std::unique_ptr<DeepgramTranscriptionEngine> engine;
        // Declared last and so destroyed before the engine. The future of std::async waits for its
        // task, which still uses the engine if the test returns early.
        std::future<std::pair<bool, std::chrono::steady_clock::duration>> started;
    };
    std::vector<Running> running;
    // The capture covers the whole process, so one capture collects the output of all the engines
    // and the lines are counted together at the end.
    testing::internal::CaptureStdout();
    for (auto& c : cases) {
        Running r;
        r.config = make_config(c.settings);
        r.engine = std::make_unique<DeepgramTranscriptionEngine>(*r.config);
        r.events = std::make_unique<EngineEvents>();
        // Attached before the start, so that an error reported at once is not missed.
        r.events->attach(*r.engine);
        ASSERT_TRUE(r.engine->initialize()) << c.name;
        // The async policy forces a thread per start; a deferred task would run only at get(), one
        // after another. The raw pointer stays valid when the row is moved into the vector,
        // because the engine itself does not move.
        r.started = std::async(std::launch::async, [engine = r.engine.get()] {
            const auto begin = std::chrono::steady_clock::now();
            const bool ok = engine->start_recording();
            return std::make_pair(ok, std::chrono::steady_clock::now() - begin);
        });
        running.push_back(std::move(r));
    }
    // While the silent proxy holds its handshake, its start is still connecting.
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Only this row is sure to be still waiting; the others may have met their failure within
        // the second.
        if (cases[i].name == "silent proxy") EXPECT_EQ(running[i].engine->recogniser_state(), "connecting");
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto& r = running[i];
        // Blocks for about 15 seconds on the first row and hardly at all on the rest, since the
        // starts overlap. The duration was measured inside the task, so time spent waiting here
        // does not count.
        const auto [ok, took] = r.started.get();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_GE(took, 15s) << c.name;
        // The engine's own last error is always the general timeout; the particular cause goes
        // only to the callback and the log.
        EXPECT_EQ(r.engine->_last_error(), "Timed out connecting to Deepgram") << c.name;
        EXPECT_FALSE(r.engine->is_recording_active()) << c.name;
        EXPECT_EQ(r.engine->recogniser_state(), "idle") << c.name;
        // A failed start does not undo initialize(): the engine still counts as ready.
        EXPECT_TRUE(r.engine->is_ready()) << c.name;
        // A handshake timeout reports just after the start has given up.
        r.events->wait_for([&](const auto& s) { return s.errors.size() >= c.errors.size(); }, 5s);
        const auto errors = r.events->seen().errors;
        ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
        for (std::size_t k = 0; k < errors.size(); ++k) {
            const std::string& want = c.errors[k];
            if (!want.empty() && want.back() == '*') {
                // rfind with position 0 can match only at the start, which makes it a prefix test.
                // For "WebSocket error: *" the first 17 characters are compared, and the next
                // check demands at least one more, so the cause must not be empty.
                EXPECT_EQ(errors[k].rfind(want.substr(0, want.size() - 1), 0), 0u) << c.name << ": " << errors[k];
                EXPECT_GT(errors[k].size(), want.size() - 1) << c.name;
            } else {
                EXPECT_EQ(errors[k], want) << c.name;
            }
        }
        if (!c.log_text.empty()) {
            EXPECT_TRUE(log.contains(c.log_level, c.log_text)) << c.name;
        }
        if (c.fake) {
            // No audio may reach a server whose handshake did not succeed.
            EXPECT_TRUE(c.fake->record().binary_frames.empty()) << c.name;
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t printed = 0;
    // Counts the matches by searching again one character past each hit. One line per row is
    // expected, whatever the cause of the failure.
    for (std::size_t at = 0; (at = out.find("ERROR: Timed out waiting for Deepgram WebSocket connection\n", at)) != std::string::npos; ++at) {
        ++printed;
    }
    EXPECT_EQ(printed, cases.size());
    EXPECT_EQ(log.count("Timed out waiting for Deepgram WebSocket connection"), cases.size());
    running.clear();  // engines stop first, then the fakes go
}

}  // namespace
}  // namespace qm::test
