/*
 * Drives failed recording starts through one table: a case holds the settings, an optional fake
 * recogniser and the texts expected from callbacks, log and last error. All cases are built first,
 * then an engine per case starts on its own thread while standard output is captured. Once the
 * futures have been collected, the results are checked case by case, and the shared output and log
 * are counted over the whole group. Cases, running engines and outcomes are matched by index, so
 * the three lists must keep the same order. The fakes have to outlive the engines that connect to
 * them.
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

// Every start that does not reach a ready connection returns false: as soon as the attempt
// fails, with its reason in words; only a real time-out waits the full 15 seconds. The cases
// run side by side so the group costs one wait.
TEST(EngineFailedStart, EveryFailureEndsTheStartWithItsReason) {
    // Filled by position in the table below, so moving a field silently shifts the meaning of
    // entries. A case that leaves out the last field gets the default reason, which also marks it
    // as a real time-out in the checks further down.
    struct Case {
        std::string name;
        // Null when the case needs no server; the check on received audio is then skipped.
        std::unique_ptr<FakeRecognizer> fake;
        std::vector<std::pair<std::string, Config::Value>> settings;
        // Expected error-callback texts: exact, or a prefix when ending in "*".
        std::vector<std::string> errors;
        // An empty log_text means the log is not checked for this case.
        std::string log_level, log_text;
        // The start's reason (`_last_error`): exact, or a prefix when ending in "*".
        std::string reason = "Timed out connecting to Deepgram";
    };
    const std::string refused_text =
        "Could not connect to the recogniser: the connection was refused (nothing listens at its address)";
    auto fake_with = [](FakeHandshake handshake, std::string reply = {}) {
        FakeRecognizerOptions options;
        options.handshake = handshake;
        options.handshake_reply = std::move(reply);
        return std::make_unique<FakeRecognizer>(options);
    };
    // Reads the address from a live fake, so it has to be called before that fake is moved into
    // its case. Written inside the braces after std::move(fake), the call would dereference null,
    // because braced initialisers run left to right.
    auto managed = [](const FakeRecognizer& fake) {
        return std::vector<std::pair<std::string, Config::Value>>{
            {"remote.mode", "managed"}, {"remote.server_url", fake.base_url()}, {"remote.auth_token", "t"}};
    };
    std::vector<Case> cases;
    const std::string refused = "ws://127.0.0.1:" + std::to_string(refused_port());
    cases.push_back({"refused", nullptr,
                     {{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}, {"remote.deepgram_url", refused}},
                     {"WebSocket error: *"}, "", "", refused_text});
    cases.push_back({"refused managed", nullptr,
                     {{"remote.mode", "managed"}, {"remote.server_url", "http" + refused.substr(2)},
                      {"remote.auth_token", "t"}},
                     {"WebSocket error: *"}, "", "", refused_text});
    // The expected reason concerns the address itself, not a refused connection: the upper-case
    // scheme ends the start as an invalid address.
    cases.push_back({"capital scheme", nullptr,
                     {{"remote.mode", "managed"}, {"remote.server_url", "HTTPS://127.0.0.1:1"},
                      {"remote.auth_token", "t"}},
                     {"WebSocket error: *"}, "", "", "Could not connect to the recogniser: invalid WebSocket address"});
    for (const auto& [status, words] : {std::pair{401, "401 Unauthorized"}, std::pair{403, "403 Forbidden"}}) {
        auto fake = std::make_unique<FakeRecognizer>();
        fake->refuse_upgrades(status, 1);
        std::vector<std::pair<std::string, Config::Value>> settings{
            {"remote.mode", "byok"}, {"remote.byok_api_key", "wrong"}, {"remote.deepgram_url", fake->base_url()}};
        cases.push_back({"key refused " + std::to_string(status), std::move(fake), settings, {"WebSocket error: *"},
                         "", "", std::string("The recogniser refused the API key (") + words + ")"});
    }
    {
        auto fake = std::make_unique<FakeRecognizer>();
        fake->refuse_upgrades(401, 1);
        auto settings = managed(*fake);
        // The same 401 as in the key cases, but in managed mode the reason must name the proxy and
        // the account token instead of the API key.
        cases.push_back({"token refused", std::move(fake), settings, {"WebSocket error: *"}, "", "",
                         "The transcription proxy refused the account token (401 Unauthorized)"});
    }
    {
        auto fake = std::make_unique<FakeRecognizer>();
        fake->refuse_upgrades(503, 1);
        std::vector<std::pair<std::string, Config::Value>> settings{
            {"remote.mode", "byok"}, {"remote.byok_api_key", "k"}, {"remote.deepgram_url", fake->base_url()}};
        // A 503 says nothing about the credentials, so the reason gives the HTTP status without
        // blaming the key.
        cases.push_back({"server error", std::move(fake), settings, {"WebSocket error: *"}, "", "",
                         "The recogniser refused the connection (HTTP 503 Service Unavailable)"});
    }
    {
        auto fake = fake_with(FakeHandshake::refuse, R"({"type":"error","message":"bad token"})");
        auto settings = managed(*fake);
        cases.push_back({"refusal", std::move(fake), settings, {"Proxy auth error: bad token"},
                         "error", "Auth error from proxy: bad token", "Proxy auth error: bad token"});
    }
    {
        // Without a message field, callback, log and reason all fall back to "unknown error".
        auto fake = fake_with(FakeHandshake::refuse, R"({"type":"error"})");
        auto settings = managed(*fake);
        cases.push_back({"refusal without message", std::move(fake), settings,
                         {"Proxy auth error: unknown error"}, "error", "Auth error from proxy: unknown error",
                         "Proxy auth error: unknown error"});
    }
    {
        // Valid JSON of an unexpected type is logged as a warning and fails the start, yet the
        // empty error list requires that no error callback arrives.
        const std::string reply = R"({"type":"transcript","text":"early"})";
        auto fake = fake_with(FakeHandshake::raw, reply);
        auto settings = managed(*fake);
        cases.push_back({"wrong reply", std::move(fake), settings, {}, "warning",
                         "Unexpected handshake message: " + reply,
                         "Could not connect to the recogniser: Unexpected handshake message: " + reply});
    }
    {
        auto fake = fake_with(FakeHandshake::raw, "not json");
        auto settings = managed(*fake);
        cases.push_back({"non-JSON reply", std::move(fake), settings, {"WebSocket error: *"}, "", "",
                         "Could not connect to the recogniser: *"});
    }
    {
        // Parses as JSON but is an array, so it must fail like unparsable text rather than be
        // taken for a ready message.
        auto fake = fake_with(FakeHandshake::raw, R"(["ready"])");
        auto settings = managed(*fake);
        cases.push_back({"non-object reply", std::move(fake), settings, {"WebSocket error: *"}, "", "",
                         "Could not connect to the recogniser: *"});
    }
    {
        auto fake = fake_with(FakeHandshake::silent);
        auto settings = managed(*fake);
        // Leaves the reason at its default, making this the one case that is expected to use up
        // the full time limit.
        cases.push_back({"silent proxy", std::move(fake), settings, {"Timed out waiting for proxy ready message"},
                         "error", "Timed out waiting for proxy ready message"});
    }
    {
        FakeRecognizerOptions options;
        options.tls = true;
        options.cert_file = engine_files().untrusted.cert_file;
        options.key_file = engine_files().untrusted.key_file;
        auto fake = std::make_unique<FakeRecognizer>(options);
        std::vector<std::pair<std::string, Config::Value>> settings{
            {"remote.mode", "byok"}, {"remote.byok_api_key", "k"}, {"remote.deepgram_url", fake->base_url()}};
        cases.push_back({"untrusted certificate", std::move(fake), settings, {"WebSocket error: *"}, "", "",
                         "Could not connect to the recogniser: *"});
    }

    TempHome home;
    EngineLogCapture log;
    struct Running {  // the engine is destroyed first: its threads may still be reporting
        std::shared_ptr<Config> config;
        std::unique_ptr<EngineEvents> events;
        std::unique_ptr<DeepgramTranscriptionEngine> engine;
        std::future<std::pair<bool, std::chrono::steady_clock::duration>> started;
    };
    // Declared after the cases so that an early return from a failed assertion also destroys the
    // engines before their fakes.
    std::vector<Running> running;
    testing::internal::CaptureStdout();
    for (auto& c : cases) {
        Running r;
        r.config = make_config(c.settings);
        r.engine = std::make_unique<DeepgramTranscriptionEngine>(*r.config);
        r.events = std::make_unique<EngineEvents>();
        // Attached before the engine is initialised and started, so that no early error is missed.
        r.events->attach(*r.engine);
        ASSERT_TRUE(r.engine->initialize()) << c.name;
        // The async policy forces a separate thread; a deferred start would not run until get().
        // The raw pointer stays valid when the Running object moves into the vector, since the
        // engine itself lives on the heap. The clock is read inside the task, so the time covers
        // this start alone.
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
        if (cases[i].name == "silent proxy") {
            EXPECT_EQ(running[i].engine->recogniser_state(), "connecting");
        }
    }
    // Every start has returned (and printed) before the output is read; failures are
    // reported after it, where they can be seen.
    std::vector<std::pair<bool, std::chrono::steady_clock::duration>> outcomes;
    // A future can be read once, so the results are kept for the checks below. Waiting in sequence
    // adds nothing, as the starts overlap.
    for (auto& r : running) outcomes.push_back(r.started.get());
    const std::string out = testing::internal::GetCapturedStdout();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto& r = running[i];
        const auto [ok, took] = outcomes[i];
        EXPECT_FALSE(ok) << c.name;
        const std::string reason = r.engine->_last_error().value_or("");
        if (c.reason.back() == '*') {
            // Searching backwards from position 0 can match only at the very beginning, which
            // makes this a prefix test with the star cut off.
            EXPECT_EQ(reason.rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u) << c.name << ": " << reason;
        } else {
            EXPECT_EQ(reason, c.reason) << c.name;
        }
        // Only a real time-out waits out the start's limit; every other failure ends it at once.
        const bool timed_out = c.reason == "Timed out connecting to Deepgram";
        if (timed_out) {
            EXPECT_GE(took, 15s) << c.name;
        } else {
            EXPECT_LT(took, 15s) << c.name;
        }
        EXPECT_FALSE(r.engine->is_recording_active()) << c.name;
        EXPECT_EQ(r.engine->recogniser_state(), "idle") << c.name;
        EXPECT_TRUE(r.engine->is_ready()) << c.name;
        // A handshake timeout reports just after the start has given up.
        r.events->wait_for([&](const auto& s) { return s.errors.size() >= c.errors.size(); }, 5s);
        // A copy taken after the wait. The sizes must agree before the loop indexes both lists; a
        // case expecting no errors does not wait at all.
        const auto errors = r.events->seen().errors;
        ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
        for (std::size_t k = 0; k < errors.size(); ++k) {
            const std::string& want = c.errors[k];
            if (!want.empty() && want.back() == '*') {
                EXPECT_EQ(errors[k].rfind(want.substr(0, want.size() - 1), 0), 0u) << c.name << ": " << errors[k];
                // Something must follow the prefix: "WebSocket error: " has 17 characters, so a
                // text of 17 with no detail fails.
                EXPECT_GT(errors[k].size(), want.size() - 1) << c.name;
            } else {
                EXPECT_EQ(errors[k], want) << c.name;
            }
        }
        if (!c.log_text.empty()) {
            EXPECT_TRUE(log.contains(c.log_level, c.log_text)) << c.name;
        }
        // A start that never became ready must not have sent audio.
        if (c.fake) {
            EXPECT_TRUE(c.fake->record().binary_frames.empty()) << c.name;
        }
    }
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    std::size_t timed_out = 0;
    for (const auto& c : cases) {
        if (c.reason == "Timed out connecting to Deepgram") {
            ++timed_out;
        } else {
            // The comparison counts as 1 when the reason ends in a star, which trims it, and as 0
            // otherwise.
            const std::string line = "ERROR: " + c.reason.substr(0, c.reason.size() - (c.reason.back() == '*'));
            // At least one, not exactly one, because cases share texts: both refused cases print
            // the same line into the common output.
            EXPECT_GE(count(line), 1u) << c.name << "\n" << out;
        }
    }
    // Time-outs print and log a different sentence from the stored reason, once per timed-out
    // start. Equality also proves that no other case reported one.
    EXPECT_EQ(count("ERROR: Timed out waiting for Deepgram WebSocket connection\n"), timed_out);
    EXPECT_EQ(log.count("Timed out waiting for Deepgram WebSocket connection"), timed_out);
    running.clear();  // engines stop first, then the fakes go
}

}  // namespace
}  // namespace qm::test
