/*
 * Drives an AppController through starts, stops, results, errors, status and shutdown, with a
 * scripted engine standing where a real one would, and checks what it returns, prints and passes
 * to its callbacks. The fixture hooks state changes, finals and previews into vectors and stores
 * the fake in the controller's engine slot. A test then sets the fake's fields, calls the
 * controller and compares the vectors. The fake produces no results itself, so tests hand them
 * straight to the controller's handlers, which take them only after a successful start.
 */
#include "backend/app_controller.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// A scripted engine: ready or not, a start that succeeds or fails with a reason.
class FakeEngine : public TranscriptionEngine {
public:
    // Both callbacks are dropped: results reach the controller through direct calls to its _on_
    // handlers.
    void set_callbacks(ResultCallback, ResultCallback) override {}
    bool initialize() override { return ready = true; }
    bool is_ready() const override { return ready; }
    bool start_recording() override {
        // Counted before the outcome is known, so a failed start counts too, while a start the
        // controller refuses by itself leaves the number alone.
        ++starts;
        return start_ok;
    }
    void stop_recording() override { ++stops; }
    // Clearing ready leaves a trace that the shutdown test reads to see that the engine itself was
    // stopped, not just the recording.
    void stop() override { ready = false; }
    std::optional<std::string> mode() const override { return engine_mode; }
    std::optional<std::string> _last_error() const override { return last_error; }

    bool ready = true;
    bool start_ok = true;
    int starts = 0;
    int stops = 0;
    std::optional<std::string> engine_mode = "byok";
    // Empty optional and empty text are separate cases; the failed-start test tries both.
    std::optional<std::string> last_error;
};

struct ControllerFixture : testing::Test {
    // Members are built in the order written, so the temporary home is in place before Config and
    // the controller are made, and it is removed after them.
    test::TempHome home;
    std::shared_ptr<Config> config = std::make_shared<Config>();
    std::unique_ptr<AppController> controller = std::make_unique<AppController>(config);
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    // These vectors come after the controller and would be destroyed before it, which is why
    // TearDown resets the controller by hand.
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<Json> finals, previews;

    void SetUp() override {
        controller->on_state_changed.set(
            [this](const std::string& s, const std::string& m) { states.emplace_back(s, m); });
        controller->on_transcription.set([this](const Json& p) { finals.push_back(p); });
        controller->on_preview.set([this](const Json& p) { previews.push_back(p); });
        // The fixture keeps its own reference, so a test can still change or read the fake after
        // the controller's slot is emptied.
        controller->transcription_engine.store(engine);
    }
    // The slots point into this fixture: the controller must go first.
    void TearDown() override { controller.reset(); }

    static TranscriptionResult result(const std::string& text, bool is_final,
                                       const std::string& user = "Ann") {
        // Builds 2024-01-01 09:05:00: tm_year counts from 1900 (124 is 2024) and tm_mon from 0.
        // mktime reads it as local time, so the expected stamp can be 09:05:00 in whatever zone
        // the test runs.
        std::tm tm{};
        tm.tm_year = 124;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = 9;
        tm.tm_min = 5;
        tm.tm_sec = 0;
        // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1
        // could shift the hour.
        tm.tm_isdst = -1;
        return TranscriptionResult::make(text, is_final, user, Clock::from_time_t(std::mktime(&tm)));
    }
};

TEST(AppControllerConstruction, MovesLocalModeToByokInACloudOnlyBuild) {
    for (const auto& [yaml, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "byok"}, {"remote:\n  mode: local\n", "byok"}, {"remote:\n  mode: managed\n", "managed"}}) {
        // A new home for each case keeps one case's config.yaml from reaching the next; the empty
        // case runs with no file written by the test.
        test::TempHome home;
        if (!yaml.empty()) {
            std::filesystem::create_directories(home.user_dir());
            // The unnamed stream is closed at the end of this statement, so the text is on disk
            // before Config is built.
            std::ofstream(home.user_dir() / "config.yaml") << yaml;
        }
        AppController controller(std::make_shared<Config>());
        EXPECT_TRUE(controller.is_cloud_only);
        EXPECT_EQ(controller.state(), "initializing");
        // Asks a fresh Config, not the one the controller was given, so a change held only in that
        // object's memory would not pass.
        EXPECT_EQ(Config().get("remote.mode"), expected);
    }
}

TEST_F(ControllerFixture, StartAndStopReportTheirOutcomes) {
    auto outcome = controller->stop_transcription();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Not transcribing");

    outcome = controller->start_transcription();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, "Transcription started");
    EXPECT_TRUE(controller->is_transcribing);
    EXPECT_EQ(controller->state(), "transcribing");

    outcome = controller->start_transcription();
    EXPECT_EQ(outcome.message, "Already transcribing");
    // Still one: the second start was answered by the controller without reaching the engine.
    EXPECT_EQ(engine->starts, 1);

    outcome = controller->stop_transcription();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, "Transcription stopped");
    EXPECT_EQ(engine->stops, 1);
    // Two entries for four calls: the early stop and the repeated start report no state.
    EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{
                          {"transcribing", "Transcribing..."}, {"ready", "Ready"}}));
}

TEST_F(ControllerFixture, StartIsRefusedWithoutAReadyEngine) {
    engine->ready = false;
    EXPECT_EQ(controller->start_transcription().message, "Transcription engine not ready");
    // An empty slot must give the same answer as an engine that is not ready, with no state
    // reported for either.
    controller->transcription_engine.store(nullptr);
    EXPECT_EQ(controller->start_transcription().message, "Transcription engine not ready");
    EXPECT_TRUE(states.empty());
}

TEST_F(ControllerFixture, FailedStartCarriesTheEngineReason) {
    engine->start_ok = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(controller->start_transcription().message, "Failed to start recording");
    // An empty reason counts as none: the message must not end in a bare colon.
    engine->last_error = "";
    EXPECT_EQ(controller->start_transcription().message, "Failed to start recording");
    engine->last_error = "Timed out connecting to Deepgram";
    const auto outcome = controller->start_transcription();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Failed to start recording: Timed out connecting to Deepgram");
    // Searched for, not compared whole, because the same capture also holds whatever the first two
    // attempts printed.
    EXPECT_NE(out.find("ERROR: Failed to start recording: Timed out connecting to Deepgram\n"),
              std::string::npos);
    EXPECT_FALSE(controller->is_transcribing);
    EXPECT_TRUE(states.empty());
}

// A missing relay address costs only the relay: transcription starts, a warning is printed and the
// client slot stays null.
TEST_F(ControllerFixture, RelayEnabledWithoutUrlStartsWithoutClient) {
    config->set("server_sync.enabled", true);
    config->set("server_sync.url", "");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(controller->start_transcription().success);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Server sync enabled but no URL configured"),
              std::string::npos);
    EXPECT_EQ(controller->server_sync_client.load(), nullptr);
}

TEST_F(ControllerFixture, ResultsAreHandledOnlyWhileTranscribing) {
    controller->_on_final_transcription(result("dropped", true));
    controller->_on_realtime_transcription(result("dropped", false));
    EXPECT_TRUE(finals.empty());
    EXPECT_TRUE(previews.empty());

    controller->start_transcription();
    controller->_on_realtime_transcription(result("hel", false));
    controller->_on_final_transcription(result("hello", true));
    // A name of blanks is treated like an empty one, and the text loses its outer blanks, so the
    // transcript line is "two" with no name or colon.
    controller->_on_final_transcription(result("  two  ", true, "   "));
    controller->_on_final_transcription(result("three", true, ""));

    // ASSERT rather than EXPECT, since indexing an empty vector on the next line would be
    // undefined.
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].dump(),
              R"({"text":"hel","user_name":"Ann","timestamp":"09:05:00","is_preview":true})");
    ASSERT_EQ(finals.size(), 3u);
    EXPECT_EQ(finals[0].dump(),
              R"({"text":"hello","user_name":"Ann","timestamp":"09:05:00","is_preview":false})");
    // The preview "hel" is absent: previews are forwarded but not added to the transcript.
    EXPECT_EQ(controller->get_transcriptions_text(),
              "[09:05:00] Ann: hello\n[09:05:00] two\n[09:05:00] three");
    EXPECT_EQ(controller->get_transcriptions_text(false), "Ann: hello\ntwo\nthree");

    // Clearing returns how many entries were removed, here the three finals.
    EXPECT_EQ(controller->clear_transcriptions(), 3u);
    EXPECT_EQ(controller->get_transcriptions_text(), "");
    EXPECT_EQ(controller->get_status()["transcription_count"], 0);
}

TEST_F(ControllerFixture, RemoteErrorsArePrintedAndForwarded) {
    std::vector<std::string> errors;
    std::vector<std::int64_t> credits;
    // These lambdas refer to locals of the test body, which are gone when TearDown runs, so the
    // slots may fire only within the body.
    controller->on_error.set([&](const std::string& m) { errors.push_back(m); });
    controller->on_credits_low.set([&](std::int64_t s) { credits.push_back(s); });
    testing::internal::CaptureStdout();
    controller->_on_remote_error("[E1] boom");
    controller->_on_credits_low(59);
    // Compared whole, which also shows that the low-credit report prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Remote transcription error: [E1] boom\n");
    EXPECT_EQ(errors, std::vector<std::string>{"[E1] boom"});
    EXPECT_EQ(credits, std::vector<std::int64_t>{59});
}

TEST_F(ControllerFixture, StatusHasEveryMemberInOrder) {
    config->set("web_server.host", "127.0.0.1");
    config->set("web_server.port", 9000);
    const Json status = controller->get_status();
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so comparing the key list checks the order of the
    // members as well as their presence.
    for (const auto& [k, v] : status.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "is_transcribing", "version", "engine_device",
                                              "web_server", "transcription_count", "remote_mode",
                                              "server_sync_enabled", "is_cloud_only", "recogniser",
                                              "audio_dropped_seconds", "obs", "translation",
                                              "translation_characters", "translation_untranslated",
                                              "local_recogniser"}));
    EXPECT_TRUE(status["local_recogniser"].is_null()) << "a cloud engine has no on-device figures";
    EXPECT_EQ(status["version"], "2.0.19");
    EXPECT_EQ(status["obs"], "off");
    EXPECT_EQ(status["recogniser"], "idle");
    EXPECT_EQ(status["audio_dropped_seconds"], 0.0);
    EXPECT_EQ(status["engine_device"], "Deepgram (BYOK)");
    EXPECT_EQ(status["web_server"].dump(),
              R"({"host":"127.0.0.1","port":9000,"url":"http://127.0.0.1:9000","running":false})");
    EXPECT_EQ(status["remote_mode"], "byok");
    EXPECT_EQ(status["server_sync_enabled"], false);
    EXPECT_EQ(status["is_cloud_only"], true);

    // Status must still answer with no engine in the slot.
    controller->transcription_engine.store(nullptr);
    EXPECT_EQ(controller->get_status()["engine_device"], "Not initialized");
}

TEST_F(ControllerFixture, ShutdownStopsTranscriptionAndIsIdempotent) {
    controller->start_transcription();
    // Drops the "transcribing" entry, so what follows comes from shutdown alone. Two shutdowns
    // must give one "ready" and no output.
    states.clear();
    testing::internal::CaptureStdout();
    controller->shutdown();
    controller->shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{{"ready", "Ready"}}));
    EXPECT_FALSE(engine->ready);
}

TEST_F(ControllerFixture, InitializeReportsTwoStates) {
    testing::internal::CaptureStdout();
    controller->initialize();
    // Ends the capture; the text is not needed.
    testing::internal::GetCapturedStdout();
    // Only the first two states are fixed here; further ones are allowed and not compared.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], (std::pair<std::string, std::string>{"initializing", "Starting web server..."}));
    EXPECT_EQ(states[1],
              (std::pair<std::string, std::string>{"initializing", "Loading transcription engine..."}));
}

}  // namespace
}  // namespace qm
