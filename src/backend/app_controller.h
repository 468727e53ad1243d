#pragma once

#include "backend/recording_captions.h"
#include "backend/transcript_store.h"
#include "settings/config.h"
#include "core/transcription_engine.h"
#include "core/shared_ref.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>

namespace qm {

namespace obs {
class ObsSinkThread;
}

class CallbackGate;
class ObsFollower;
class DeviceManager;
class ComputeDeviceProbe;
class EngineInitThread;
class ServerSyncClient;
class TranscriptionWebServer;
class WebServerThread;
class WorkerPool;
namespace vocabulary {
class CaptionRules;
}
namespace translation {
class TranslationService;
struct TranslationCounters;
struct TranslatedCaption;
}  // namespace translation

namespace AppState {
inline constexpr const char* INITIALIZING = "initializing";
inline constexpr const char* READY = "ready";
inline constexpr const char* TRANSCRIBING = "transcribing";
inline constexpr const char* RELOADING = "reloading";
inline constexpr const char* ERROR = "error";
}  // namespace AppState

// What start, stop and reload return instead of throwing.
struct ActionOutcome {
    bool success = false;
    std::string message;
};

// The hub of the back end: owns the state, the engine, the display server and its thread,
// the relay client and its workers, and the transcript, and reports through callback slots.
// Its operations are split over app_controller*.cpp by concern.
//
// Start, stop, reload and shutdown are serialised (one engine action at a time). shutdown()
// first cuts every pending wait short: outbound HTTP calls, relay posts, and a start still
// waiting for its connection.
class AppController {
public:
    using Json = nlohmann::ordered_json;

    // `probe` is the compute-device probe; this build has none, tests may give one.
    // `outbound_cancel`, when given, is the flag that abandons outbound HTTP calls (account,
    // update check, relay font upload); the launcher's termination handler raises it, and
    // shutdown() raises it too. Without one the controller makes its own.
    explicit AppController(std::shared_ptr<Config> config,
                           std::shared_ptr<ComputeDeviceProbe> probe = nullptr,
                           std::shared_ptr<std::atomic<bool>> outbound_cancel = nullptr);
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Core (app_controller.cpp).
    std::string state() const;
    void initialize();
    void shutdown();
    ActionOutcome start_transcription();
    ActionOutcome stop_transcription();
    std::size_t clear_transcriptions();
    std::string get_transcriptions_text(bool include_timestamps = true) const;
    // The same text for results already taken, so a caller can pair it with their count.
    static std::string format_transcript(const std::vector<TranscriptionResult>& results,
                                         bool include_timestamps);
    Json get_status() const;

    // Engine management (app_controller_engine.cpp).
    ActionOutcome reload_engine();

    // Live settings (app_controller_settings.cpp). Returns (reload started, message).
    std::pair<bool, std::string> apply_settings(const Json& settings = Json());

    // Devices and updates (app_controller_devices.cpp, app_controller_updates.cpp).
    Json get_audio_devices();
    Json get_compute_devices();
    Json check_for_updates();
    void skip_version(const std::string& version);

    Config& config() { return *config_; }
    const std::shared_ptr<Config>& config_ptr() const { return config_; }

    // Raised once shutdown begins (or by the launcher's termination handler): outbound HTTP
    // calls watch it and give up.
    const std::atomic<bool>* outbound_cancel() const { return outbound_cancel_.get(); }

    // Fields read by the launcher and the control API.
    std::shared_ptr<DeviceManager> device_manager;
    bool is_cloud_only = true;
    std::atomic<bool> is_transcribing{false};
    SharedRef<TranscriptionEngine> transcription_engine;
    std::shared_ptr<TranscriptionWebServer> web_server;      // set by initialize only
    std::shared_ptr<WebServerThread> web_server_thread;      // set by initialize only
    std::optional<int> actual_web_port;                      // set by initialize only
    SharedRef<ServerSyncClient> server_sync_client;
    TranscriptStore transcriptions;
    RecordingCaptions recording_captions;  // each recording's time line and live caption files
    TranslatedTranscript translated_transcript;  // the finals of each translation language

    CallbackSlot<void(const std::string& state, const std::string& message)> on_state_changed;
    CallbackSlot<void(const Json& payload)> on_transcription;
    CallbackSlot<void(const Json& payload)> on_preview;
    CallbackSlot<void(const std::string& message)> on_error;
    CallbackSlot<void(std::int64_t seconds)> on_credits_low;
    // The OBS caption sink's state, once per change (on the OBS loop).
    CallbackSlot<void(const std::string& state, const std::string& message)> on_obs_state;
    // A caption in a translation language: {lang, text, source_text, is_final, timestamp
    // [, untranslated: true][, backfill: true]}.
    CallbackSlot<void(const Json& payload)> on_translation;
    // Translation works again after a reported pause ("ok").
    CallbackSlot<void(const std::string& state)> on_translation_state;

    // Translation (app_controller_translation.cpp). Why a settings update must be refused
    // as a whole (the `detail` of a 422), or nullopt.
    std::optional<std::string> check_settings_update(const Json& settings) const;

    // The model and device of the last engine set-up that got past reading them.
    std::optional<std::string> current_model_size() const;
    std::optional<std::string> current_device_config() const;

    // Internal operations, public for the engine wiring and for tests.
    void _set_state(const std::string& state, const std::string& message = "");
    void _on_realtime_transcription(const TranscriptionResult& result);
    void _on_final_transcription(const TranscriptionResult& result);
    void _on_remote_error(const std::string& message);
    void _on_credits_low(std::int64_t seconds);
    void _on_link_event(TranscriptionEngine::LinkEvent event, const std::string& text);
    void _initialize_engine();                                   // app_controller_engine.cpp
    void _on_engine_ready(bool success, const std::string& message);  // app_controller_engine.cpp
    // The on-device engine's transcription.* settings as they are now, for the next start.
    RealtimeEngineParams _recording_settings() const;               // app_controller_engine.cpp
    void _start_web_server();                                    // app_controller_display.cpp
    void _start_server_sync();                                   // app_controller_relay.cpp
    void _start_obs_sink();                                      // app_controller_obs.cpp
    // Starts, restarts or ends translation to match the settings (app_controller_translation.cpp).
    void _configure_translation();
    void _on_translated(const translation::TranslatedCaption& caption);

    // The result payload handed to on_transcription / on_preview.
    static Json result_payload(const TranscriptionResult& result);

    // Vocabulary (app_controller_vocabulary.cpp): builds the caption rules from the
    // `vocabulary` settings (an invalid value ignored with one warning) and hands the terms
    // to the engine. Run at construction and by every settings update.
    void _apply_vocabulary_settings();
    RecognitionVocabulary recognition_vocabulary() const;

private:
    // The engine actions without taking actions_mutex_ (the caller holds it).
    ActionOutcome stop_transcription_locked();
    ActionOutcome reload_engine_locked();
    // After a change of a setting the engine reads when built (app_controller_settings.cpp):
    // a new engine now, or, while recording, at the next start.
    std::pair<bool, std::string> rebuild_engine_for_settings();
    void wait_engine_initialised();
    // stop(), a failure printed as a warning.
    static void stop_engine_quietly(TranscriptionEngine& engine);
    // Stops the running relay client and, when the relay is still enabled, starts a new one.
    void restart_relay_if_transcribing();             // app_controller_relay.cpp
    std::shared_ptr<WorkerPool> relay_pool();         // app_controller_relay.cpp

    // Posts a broadcast of the result onto the display loop when a display server runs.
    void post_display_broadcast(const TranscriptionResult& result);  // app_controller_display.cpp
    bool display_running() const;                                    // app_controller_display.cpp
    void stop_display();                                             // app_controller_display.cpp
    // The OBS caption sink (app_controller_obs.cpp): settings, captions, the end of a
    // recording, its state for the status, and its stop at shutdown.
    void apply_obs_settings();
    void post_obs_caption(const TranscriptionResult& result);
    void obs_recording_stopped();
    std::string obs_state() const;
    void stop_obs_sink();
    void follow_obs_stream(bool start);
    void _follow_obs_stream(bool start);

    // Prints a caption file failure and passes it to on_error.
    void report_caption_failure(const std::string& message);
    // The caption as every consumer sees it, the rules applied once: `result` itself when
    // they change nothing, `rewritten` when they do, nullptr when nothing is left to show.
    const TranscriptionResult* caption_for_consumers(const TranscriptionResult& result,
                                                     TranscriptionResult& rewritten) const;

    // Hands a caption to translation, which only queues it (app_controller_translation.cpp).
    void post_translation(const TranscriptionResult& result);
    // Waits (bounded by the finals' deadline) until every final given to translation has
    // come out, so that the recording's files of each language are complete.
    void drain_translation();
    void stop_translation();
    Json translation_status() const;


    std::shared_ptr<Config> config_;
    // Replaced whole on a settings change, read for every caption on the engine thread.
    SharedRef<const vocabulary::CaptionRules> caption_rules_;
    std::mutex vocabulary_mutex_;                    // one rebuild at a time; guards the below
    std::vector<std::string> vocabulary_warnings_;   // printed already
    std::mutex obs_warnings_mutex_;                  // guards the below
    std::vector<std::string> obs_warnings_;          // printed already
    mutable std::mutex state_mutex_;  // guards state_ only
    std::string state_ = AppState::INITIALIZING;

    // Guards the engine set-up's bookkeeping: the init thread and the recorded model/device.
    mutable std::mutex engine_mutex_;
    std::shared_ptr<EngineInitThread> engine_init_thread_;
    std::optional<std::string> current_model_size_;
    std::optional<std::string> current_device_config_;
    // An engine whose initialisation a reload cut short: its outcome is not reported.
    std::weak_ptr<TranscriptionEngine> abandoned_init_;

    // One engine action at a time: start, stop, reload, shutdown.
    std::mutex actions_mutex_;
    std::atomic<bool> shutting_down_{false};
    // Such a setting changed while recording: the next start builds a new engine first.
    std::atomic<bool> engine_rebuild_pending_{false};
    const std::shared_ptr<std::atomic<bool>> outbound_cancel_;
    // Closed by the destructor: callbacks handed to engines and init threads check it.
    const std::shared_ptr<CallbackGate> gate_;
    // The relay workers, lent to each relay client; made at the first relay start, joined
    // by shutdown().
    std::mutex relay_pool_mutex_;
    std::shared_ptr<WorkerPool> relay_pool_;

    // The OBS caption sink and its thread, made by initialize and stopped by shutdown; what
    // starts and stops transcription with the stream (backend/obs_follower.h).
    std::shared_ptr<obs::ObsSinkThread> obs_sink_;
    std::shared_ptr<ObsFollower> obs_follower_;

    // Stops a recording whose engine gave up; a thread of its own, since the engine reports
    // it on the engine thread that the stop joins. Joined by the next one and at shutdown.
    void join_recording_end();
    std::mutex recording_end_mutex_;
    std::thread recording_end_thread_;

    // The translation set-up in force (none while translation is off), and the totals of
    // every set-up since the start.
    SharedRef<translation::TranslationService> translation_;
    std::mutex translation_mutex_;  // one reconfiguration at a time
    const std::shared_ptr<translation::TranslationCounters> translation_counters_;
};

}  // namespace qm
