// Local mode in the controller: the CPU-only probe, the on-device engine built from the
// settings, its initialisation's states, reloads, and settings taken at each start.
#include "backend/app_controller.h"

#include "on_device/realtime_transcription_engine.h"
#include "recognition/device_manager.h"
#include "recognition/realtime_engine_loader.h"
#include "scripted_parts.h"
#include "support/eventually.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using on_device::test::ScriptedAudio;
using on_device::test::ScriptedBackend;
using on_device::test::ScriptedRecogniser;

// Keeps the state reports as (state, message) pairs in the order they came. The mutex is there
// because reports can arrive while the test thread is reading.
struct States {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    void attach(AppController& c) {
        c.on_state_changed.set([this](const std::string& s, const std::string& m) {
            std::lock_guard lock(mutex);
            seen.emplace_back(s, m);
        });
    }
    // Hands out a copy, so callers loop over it without holding the lock and new reports can still
    // come in meanwhile.
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Polls the whole history, so a state that has already passed counts too. State and message
    // must both match exactly. A second wait for the same pair would succeed at once on the old
    // entry.
    bool wait(const std::string& state, const std::string& message, std::chrono::milliseconds timeout = 10s) {
        return test::eventually([&] {
            for (const auto& [s, m] : all()) {
                if (s == state && m == message) return true;
            }
            return false;
        }, timeout);
    }
};

// Registers an on-device engine on scripted models and silent audio; remembers what it
// was built with.
struct LocalEngines {
    // Shared by the engines built here, so a test can change the models or the download behaviour
    // between one engine and the next.
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::mutex mutex;
    std::vector<RealtimeEngineParams> built;
    std::vector<std::shared_ptr<on_device::RealtimeTranscriptionEngine>> engines;

    LocalEngines() {
        // The names these tests load: base and tiny.en are what a new settings file gives, tiny
        // and small are what the tests switch to.
        for (const char* name : {"base", "tiny", "tiny.en", "small"}) backend->models[name] = std::make_shared<ScriptedRecogniser>();
        // The factory captures this object and stays registered until it is replaced, so the
        // object must exist before the controller builds an engine.
        register_realtime_engine([this](const RealtimeEngineParams& params) {
            on_device::EngineOptions options;
            options.models = backend;
            options.audio = [](std::optional<int>) {
                return std::make_unique<ScriptedAudio>(std::vector<float>{}, 1.0);
            };
            auto engine = std::make_shared<on_device::RealtimeTranscriptionEngine>(params, options);
            // Locked only once the engine exists. Both lists grow under the same lock, so equal
            // indexes belong to the same engine.
            std::lock_guard lock(mutex);
            built.push_back(params);
            engines.push_back(engine);
            return engine;
        });
    }
    // Takes the factory away again, since it points into this object and would otherwise dangle in
    // the next test.
    ~LocalEngines() { register_realtime_engine(nullptr); }
    // Needs at least one built engine: back() on an empty vector is undefined. It takes the lock
    // itself, so it must not be called with the mutex held.
    RealtimeEngineParams last() {
        std::lock_guard lock(mutex);
        return built.back();
    }
};

TEST(ControllerLocalMode, ANewSettingsFileStaysLocalAndGetsTheEngineOnTheCpuInInt8) {
    test::TempHome home;
    LocalEngines engines;
    auto config = std::make_shared<Config>();
    config->set("transcription.device", "cuda");  // no CUDA here: the CPU
    AppController controller(config, cpu_only_probe());
    EXPECT_FALSE(controller.is_cloud_only);
    // The null default tells an unset key from one that holds a mode.
    EXPECT_EQ(config->get("remote.mode", nullptr), nullptr) << "nothing moves a new installation to a cloud mode";
    EXPECT_EQ(controller.get_compute_devices().dump(),
              R"([{"id":"auto","name":"Auto-detect"},{"id":"cpu","name":"CPU"}])");
    States states;
    states.attach(controller);
    controller._initialize_engine();
    ASSERT_TRUE(states.wait("ready", "Ready | Device: CPU (int8)"));
    const auto params = engines.last();
    EXPECT_EQ(params.model, "base");
    EXPECT_EQ(params.device, "cpu");
    EXPECT_EQ(params.compute_type, "int8");
    EXPECT_TRUE(params.enable_realtime_transcription) << "previews unless switched off";
    EXPECT_EQ(params.realtime_model, "tiny.en");
    const auto status = controller.get_status();
    EXPECT_EQ(status["engine_device"], "CPU (int8)");
    EXPECT_EQ(status["local_recogniser"]["model"], "base");
    EXPECT_EQ(status["local_recogniser"]["realtime_model"], "tiny.en");
    EXPECT_EQ(status["local_recogniser"]["keeping_up"], true);
    // The loading steps came as "initializing" states before the ready one.
    const auto seen = states.all();
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(std::string("initializing"),
                                                                 std::string("Loading speech model base..."))),
              seen.end());
}

TEST(ControllerLocalMode, ModelDeviceOrModeChangesReloadOtherKeysApplyAtTheNextStart) {
    test::TempHome home;
    LocalEngines engines;
    auto config = std::make_shared<Config>();
    // Set before the controller starts, so that the first engine already reports float32 in its
    // ready message.
    config->set("transcription.compute_type", "float32");
    AppController controller(config, cpu_only_probe());
    States states;
    states.attach(controller);
    controller._initialize_engine();
    ASSERT_TRUE(states.wait("ready", "Ready | Device: CPU (float32)"));

    const auto beams = controller.apply_settings({{"transcription", {{"beam_size", 2}, {"language", "de"}}},
                                                  {"user", {{"name", "Zoë"}}},
                                                  {"audio", {{"input_device", 3}}}});
    // The first half of the answer says whether the change set off a reload; the second is text
    // for the failure message.
    EXPECT_FALSE(beams.first) << beams.second;
    // The running engine takes the new values at a start, so one start and stop must come before
    // its parameters are checked.
    ASSERT_TRUE(controller.start_transcription().success);
    ASSERT_TRUE(controller.stop_transcription().success);
    {
        std::lock_guard lock(engines.mutex);
        // Still one engine, so the new values reached the existing one. They are read from the
        // engine's params(), because the built list keeps what it was constructed with.
        ASSERT_EQ(engines.built.size(), 1u);
        EXPECT_EQ(engines.engines.back()->params().beam_size, 2);
        EXPECT_EQ(engines.engines.back()->params().language, "de");
        // The name and the microphone too: no reload for them.
        EXPECT_EQ(engines.engines.back()->params().user_name, "Zoë");
        EXPECT_EQ(engines.engines.back()->params().input_device_index, 3);
    }
    // One key per call, so that model and device must each cause a reload alone.
    for (const auto& [key, value] : std::vector<std::pair<std::string, AppController::Json>>{
             {"model", "small"}, {"device", "cpu"}}) {
        const auto reload = controller.apply_settings({{"transcription", {{key, value}}}});
        EXPECT_TRUE(reload.first) << key;
    }
    // Three is the first engine plus one for each of the two reloads. The engines are polled for,
    // as they may be built after apply_settings has returned.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(engines.mutex);
        return engines.built.size() == 3;
    }));
    EXPECT_EQ(engines.last().model, "small");
    // Leaving local mode is a reload as well, after which the status has no local recogniser to
    // describe.
    const auto to_cloud = controller.apply_settings({{"remote", {{"mode", "byok"}, {"byok_api_key", "k"}}}});
    EXPECT_TRUE(to_cloud.first);
    EXPECT_TRUE(states.wait("ready", "Ready | Device: Deepgram (BYOK)"));
    EXPECT_TRUE(controller.get_status()["local_recogniser"].is_null());
}

TEST(ControllerLocalMode, AReloadDuringADownloadEndsItAtOnceAndReportsOnlyTheNewEngine) {
    test::TempHome home;
    LocalEngines engines;
    // Set before the initialisation, which then hangs in the download of base until something
    // cancels it.
    engines.backend->endless_download = "base";
    auto config = std::make_shared<Config>();
    AppController controller(config, cpu_only_probe());
    States states;
    states.attach(controller);
    controller._initialize_engine();
    // Matches only the start of the message, because the progress figures after it change.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& [s, m] : states.all()) {
            if (s == "initializing" && m.rfind("Downloading speech model base: ", 0) == 0) return true;
        }
        return false;
    }));
    // Lifted before the reload, and the model changed directly in the settings, so the one reload
    // below is the explicit call and its engine can finish loading.
    engines.backend->endless_download.clear();
    config->set("transcription.model", "tiny");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(controller.reload_engine().success);
    // The old download does not end by itself, so a reload that waited for it would go past this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    ASSERT_TRUE(states.wait("ready", "Ready | Device: CPU (int8)"));
    // Leaves time for a late report from the cancelled initialisation, which must not show up as
    // an error.
    std::this_thread::sleep_for(200ms);
    for (const auto& [s, m] : states.all()) EXPECT_NE(s, "error") << m;
}

}  // namespace
}  // namespace qm
