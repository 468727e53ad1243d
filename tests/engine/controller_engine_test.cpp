/*
 * Drives a real AppController through engine start, reload and recording, and watches it through
 * its public slots. The settings passed to make_config decide which engine is built: byok and
 * managed give the Deepgram engine, local gives whatever has been registered. ControllerProbe
 * stores each slot call under a mutex, since calls may come from the controller's threads, and
 * tests wait on it instead of sleeping. Each test declares home, config and probe before the
 * controller, so the controller is destroyed first.
 */
#include "backend/app_controller.h"

#include "recognition/realtime_engine_loader.h"
#include "recognition/deepgram_transcription_engine.h"
#include "engine_harness.h"
#include "support/fake_recognizer.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Records the controller's state changes and slot calls. Declared before the controller, so
// that it outlives the controller's threads.
class ControllerProbe {
public:
    // Has to run before the engine is started or reloaded, as state changes made earlier are not
    // recorded. The slots keep a pointer to this probe.
    void attach(AppController& controller) {
        controller.on_state_changed.set([this](const std::string& s, const std::string& m) {
            // Capturing the arguments by reference is enough, because push runs the function
            // before it returns.
            push([&] { states.emplace_back(s, m); });
        });
        controller.on_preview.set([this](const AppController::Json& p) { push([&] { previews.push_back(p); }); });
        controller.on_transcription.set([this](const AppController::Json& p) { push([&] { finals.push_back(p); }); });
        controller.on_error.set([this](const std::string& e) { push([&] { errors.push_back(e); }); });
        controller.on_credits_low.set([this](std::int64_t s) { push([&] { credits.push_back(s); }); });
    }
    // Checks the condition before sleeping, so something recorded earlier counts at once; returns
    // false on timeout. The condition runs with the mutex held: it may read the vectors directly
    // but must not lock the mutex again.
    template <class F>
    bool wait_for(F done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(); });
    }
    // Searches the whole history and not just the latest state, so a state that has already been
    // replaced still matches, and so does one from an earlier start.
    bool wait_state(const std::string& state, const std::string& message) {
        return wait_for([&] {
            for (const auto& [s, m] : states) {
                if (s == state && m == message) return true;
            }
            return false;
        });
    }

    // Guards the vectors below. A test that reads them outside wait_for has to lock it first.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<AppController::Json> previews, finals;
    std::vector<std::string> errors;
    std::vector<std::int64_t> credits;

private:
    template <class F>
    void push(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // Called after the lock is released, so that a woken waiter can take the mutex straight
        // away.
        changed.notify_all();
    }
};

// Null when there is no engine or when it is of another kind. The returned pointer shares
// ownership, so the engine stays alive for the caller even if the controller replaces it.
std::shared_ptr<DeepgramTranscriptionEngine> cloud_engine(AppController& controller) {
    return std::dynamic_pointer_cast<DeepgramTranscriptionEngine>(controller.transcription_engine.load());
}

TEST(ControllerEngine, ByokWithKeyIsReady) {
    TempHome home;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"},
                               {"transcription.model", "small.en"}, {"user.name", "Ann"}});
    ControllerProbe probe;
    AppController controller(config);
    probe.attach(controller);
    controller._initialize_engine();
    ASSERT_TRUE(probe.wait_state("ready", "Ready | Device: Deepgram (BYOK)"));
    // The model setting is recorded although the cloud engine is the one running.
    EXPECT_EQ(controller.current_model_size(), "small.en");
    EXPECT_EQ(controller.current_device_config(), "auto");
    const auto engine = cloud_engine(controller);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->mode(), "byok");
    EXPECT_EQ(engine->user_name(), "Ann");
    // No input device was configured, which reaches the engine as "no index" and not as index 0.
    EXPECT_EQ(engine->input_device_index(), std::nullopt);
}

TEST(ControllerEngine, ByokWithoutKeyAsksForSetup) {
    TempHome home;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", ""}});
    ControllerProbe probe;
    AppController controller(config);
    probe.attach(controller);
    controller._initialize_engine();
    // A missing key is not an error state: the controller reports ready with a set-up hint, and
    // the refusal comes only when a recording is started.
    ASSERT_TRUE(probe.wait_state("ready",
                                 "Setup needed: Open Settings > Remote Transcription > enter your Deepgram API key"));
    const auto outcome = controller.start_transcription();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Transcription engine not ready");
}

TEST(ControllerEngine, LocalModeWithoutOnDeviceEngineReportsError) {
    TempHome home;
    // Begins with a working cloud engine, so that the reload has an old engine to stop.
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}});
    ControllerProbe probe;
    AppController controller(config);
    probe.attach(controller);
    controller._initialize_engine();
    ASSERT_TRUE(probe.wait_state("ready", "Ready | Device: Deepgram (BYOK)"));
    config->set("remote.mode", "local");
    const auto outcome = controller.reload_engine();
    // Success means only that the reload was carried out. That no engine came of it shows in the
    // state, which ends as "error".
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, "Engine reload initiated");
    std::lock_guard lock(probe.mutex);
    ASSERT_GE(probe.states.size(), 3u);
    // Only the last two states matter; how many the first start produced is left open apart from
    // the ready state awaited above.
    const auto n = probe.states.size();
    EXPECT_EQ(probe.states[n - 2], std::make_pair(std::string("reloading"), std::string("Reloading engine...")));
    EXPECT_EQ(probe.states[n - 1].first, "error");
    const std::string suffix = "Please switch to Cloud (Deepgram) mode in Settings.";
    const auto& message = probe.states[n - 1].second;
    // Guards the unsigned subtraction below from wrapping, and also demands some text in front of
    // the suffix.
    ASSERT_GT(message.size(), suffix.size());
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
    EXPECT_EQ(controller.state(), "error");
    EXPECT_FALSE(controller.transcription_engine.load()->is_ready());  // the old engine was stopped
}

TEST(ControllerEngine, InputDeviceSetting) {
    struct Case {
        Config::Value value;
        std::optional<int> index;
        bool ok;
    };
    // Strings must hold a whole integer, with a sign and outer spaces allowed, while numbers are
    // cut towards zero. So the number 4.9 gives 4, but the string "2.0" is refused, as is the
    // empty string. "default" gives no index.
    const Case cases[] = {
        {"default", std::nullopt, true}, {"2", 2, true},   {" -3 ", -3, true}, {"+4", 4, true},
        {4.9, 4, true},                  {7, 7, true},     {"abc", std::nullopt, false},
        {"2.0", std::nullopt, false},    {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A fresh controller for each case means that current_model_size() is still unset when a
        // reload fails, which the failing branch checks.
        TempHome home;
        auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}});
        ControllerProbe probe;
        AppController controller(config);
        probe.attach(controller);
        // Set after construction, with no engine started yet: the reload has to read the current
        // settings and build the first engine itself.
        config->set("audio.input_device", c.value);
        const auto outcome = controller.reload_engine();
        EXPECT_EQ(outcome.success, c.ok) << c.value.dump();
        if (c.ok) {
            // Stops here on a null pointer, which the next line would dereference.
            ASSERT_TRUE(cloud_engine(controller)) << c.value.dump();
            EXPECT_EQ(cloud_engine(controller)->input_device_index(), c.index) << c.value.dump();
        } else {
            EXPECT_EQ(controller.state(), "error");
            EXPECT_EQ(controller.current_model_size(), std::nullopt);  // failed before recording
            std::lock_guard lock(probe.mutex);
            // The slot text wraps the message handed to the caller, so both tell the same reason.
            EXPECT_EQ(probe.states.back().second, "Engine reload failed: " + outcome.message);
        }
    }
}

// An on-device engine as a build that provides one would register it.
class FakeLocalEngine : public TranscriptionEngine {
public:
    void set_callbacks(ResultCallback, ResultCallback) override { callbacks_set = true; }
    // Assigns and returns in one step, so starting always succeeds and is_ready() turns true.
    bool initialize() override { return ready = true; }
    bool is_ready() const override { return ready; }
    bool start_recording() override { return true; }
    void stop_recording() override {}
    void stop() override { ready = false; }
    // Together with compute_type() this forms the "CPU (int8)" of the ready message; the
    // controller puts the device in capitals.
    std::optional<std::string> device() const override { return "cpu"; }
    std::optional<std::string> compute_type() const override { return "int8"; }
    // Atomic, so it can be read while another thread starts or stops the engine.
    std::atomic<bool> ready{false};
    bool callbacks_set = false;
};

TEST(ControllerEngine, OnDeviceEngineGetsItsParameters) {
    TempHome home;
    RealtimeEngineParams seen;
    std::shared_ptr<FakeLocalEngine> built;
    // The factory captures locals by reference, so it must not be called once this test has ended.
    // It keeps a copy of the parameters and of the engine for the checks below.
    register_realtime_engine([&](const RealtimeEngineParams& params) {
        seen = params;
        built = std::make_shared<FakeLocalEngine>();
        return built;
    });
    auto config = make_config({{"transcription.continuous_mode", true},
                               {"transcription.post_speech_silence_duration", 1.0},
                               {"audio.input_device", "1"}, {"user.name", "Ann"}});
    ControllerProbe probe;
    AppController controller(config);
    // Changed after the controller was built, so the mode has to be read when the engine is
    // started.
    config->set("remote.mode", "local");
    probe.attach(controller);
    controller._initialize_engine();
    ASSERT_TRUE(probe.wait_state("ready", "Ready | Device: CPU (int8)"));
    // Takes the factory away again: its captured locals are about to go, and the test of local
    // mode without an engine needs none registered.
    register_realtime_engine(nullptr);
    // With continuous mode on, the configured 1.0 does not reach the engine. It gets 0.15 and a
    // gap of 0.0 between recordings.
    EXPECT_EQ(seen.post_speech_silence_duration, 0.15);
    EXPECT_EQ(seen.min_gap_between_recordings, 0.0);
    EXPECT_EQ(seen.min_length_of_recording, 0.3);
    EXPECT_EQ(seen.device, "cpu");
    EXPECT_EQ(seen.model, config->get_string("transcription.model", "base.en"));
    // Configured as the string "1" and passed on as an integer.
    EXPECT_EQ(seen.input_device_index, 1);
    EXPECT_EQ(seen.user_name, "Ann");
    EXPECT_TRUE(built->callbacks_set);
}

TEST(ControllerEngine, ManagedRecordingReachesTheControllerSlots) {
    TempHome home;
    FakeRecognizerOptions options;
    options.handshake = FakeHandshake::ready;
    // Created before the config, which needs its address, and before the controller, so that it is
    // still serving while the controller shuts down.
    FakeRecognizer fake(options);
    auto config = make_config({{"remote.mode", "managed"},
                               {"remote.server_url", fake.base_url()},
                               {"remote.auth_token", "t"},
                               {"user.name", "Ann"}});
    ControllerProbe probe;
    AppController controller(config);
    probe.attach(controller);
    controller._initialize_engine();
    ASSERT_TRUE(probe.wait_state("ready", "Ready | Device: Deepgram (Managed)"));
    const auto started = controller.start_transcription();
    ASSERT_TRUE(started.success) << started.message;
    // Two audio frames at the server show that the stream is running before any reply is sent.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.binary_frames.size() >= 2; }));

    // Capturing starts only now, so the output of the engine start stays out of the text examined
    // below.
    testing::internal::CaptureStdout();
    fake.send_text(proxy_transcript("hel", false));
    fake.send_text(proxy_transcript("hello", true));
    fake.send_text(proxy_credits_low(30.5));
    fake.send_text(proxy_error("E1", "boom"));
    // The error is sent last on the one connection, so once it is recorded the preview, the final
    // and the credits notice have been delivered too.
    ASSERT_TRUE(probe.wait_for([&] { return probe.errors.size() == 1; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Remote transcription error: [E1] boom\n"), std::string::npos) << out;
    {
        // Held in a block of its own because stop_transcription() below may change the state, and
        // the slot would then wait for this same mutex.
        std::lock_guard lock(probe.mutex);
        ASSERT_EQ(probe.previews.size(), 1u);
        EXPECT_EQ(probe.previews[0]["text"], "hel");
        EXPECT_EQ(probe.previews[0]["is_preview"], true);
        ASSERT_EQ(probe.finals.size(), 1u);
        EXPECT_EQ(probe.finals[0]["text"], "hello");
        EXPECT_EQ(probe.finals[0]["user_name"], "Ann");
        // The fraction is dropped: 30.5 arrives at the slot as 30.
        EXPECT_EQ(probe.credits, std::vector<std::int64_t>{30});
    }
    // Only the final text is kept in the controller's list; the preview "hel" is not.
    EXPECT_EQ(controller.transcriptions.size(), 1u);

    const auto stopped = controller.stop_transcription();
    EXPECT_TRUE(stopped.success);
    // The close code is read only after the server has seen the connection close. 1000 is the
    // WebSocket code for a normal closure.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }));
    EXPECT_EQ(fake.record().close_code, 1000);
    controller.shutdown();
}

}  // namespace
}  // namespace qm::test
