/*
 * Runs a transcription session from start to stop and passes the engine's captions on to the
 * display, relay, OBS, transcript, caption files and translation. Starts and stops hold
 * actions_mutex_, so they cannot overlap; the engine's caption callbacks run without it and look
 * at is_transcribing instead. The engine and the relay client can be replaced while in use, so
 * each is loaded into a local before it is called. Shutdown cuts the long waits short first and
 * takes actions_mutex_ only afterwards, because a start still waiting for its connection holds
 * that mutex.
 */
#include "backend/app_controller.h"

#include "backend/callback_gate.h"
#include "core/console.h"
#include "core/secret_mask.h"
#include "core/text.h"
#include "recognition/device_manager.h"
#include "recognition/engine_init_thread.h"
#include "relay/relay_client.h"
#include "relay/worker_pool.h"
#include "settings/secret_settings.h"
#include "translation/translation_events.h"
#include "version.h"

#include <cctype>
#include <cmath>
#include <exception>

namespace qm {

// Null arguments have a meaning: no config gives a fresh one, no cancel flag gives a private one,
// and no probe means no on-device engine, which makes the controller cloud-only. A flag passed in
// is shared, so its other holders see it rise when shutdown() begins.
AppController::AppController(std::shared_ptr<Config> config,
                             std::shared_ptr<ComputeDeviceProbe> probe,
                             std::shared_ptr<std::atomic<bool>> outbound_cancel)
    : config_(config ? std::move(config) : std::make_shared<Config>()),
      outbound_cancel_(outbound_cancel ? std::move(outbound_cancel)
                                       : std::make_shared<std::atomic<bool>>(false)),
      gate_(std::make_shared<CallbackGate>()),
      translation_counters_(std::make_shared<translation::TranslationCounters>()) {
    // Whatever the settings hold now is hidden in every text that leaves the process.
    config_->watch([](const Config::Value& tree) { secret_mask().set(configured_secrets(tree)); });
    if (probe) device_manager = std::make_shared<DeviceManager>(std::move(probe));
    is_cloud_only = !device_manager;
    // Without an on-device engine a local mode can never work: move it to the user's own key.
    if (is_cloud_only && config_->get("remote.mode", "local") == "local") {
        // A missing remote.mode reads as "local" above, so it becomes "byok" too; "managed" is
        // left as it is.
        config_->set("remote.mode", "byok");
    }
    _apply_vocabulary_settings();
}

// Shuts down if nobody has yet. Exceptions are swallowed because one that left a destructor would
// end the process.
AppController::~AppController() {
    try {
        shutdown();
    } catch (...) {
    }
    // From here on, callbacks still held by an engine or an init thread reach nothing.
    gate_->close();
}

std::string AppController::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void AppController::_set_state(const std::string& state, const std::string& message) {
    {
        std::lock_guard lock(state_mutex_);
        state_ = state;
    }
    // Called after the lock is released, so a listener may ask for state() without blocking on
    // state_mutex_.
    on_state_changed(state, message);
}

// The engine comes last, so the display, the OBS sink and translation are set up before it loads.
// The second INITIALIZING changes only the message a listener gets.
void AppController::initialize() {
    _set_state(AppState::INITIALIZING, "Starting web server...");
    _start_web_server();
    _start_obs_sink();
    _configure_translation();
    _set_state(AppState::INITIALIZING, "Loading transcription engine...");
    _initialize_engine();
}

namespace {

// Turns a failing stop into a printed warning, so the rest of the shutdown still runs.
void stop_engine(TranscriptionEngine& engine) {
    try {
        engine.stop();
    } catch (const std::exception& e) {
        console::print_line(std::string("Warning: Error stopping engine: ") + e.what());
    }
}

}  // namespace

// Runs once; later calls return at once.
void AppController::shutdown() {
    // The exchange lets one caller through even when two arrive together. The other returns while
    // the first may still be at work, so a return does not mean the shutdown has finished.
    if (shutting_down_.exchange(true)) return;
    // First cut short every wait that would hold the shutdown up: outbound calls and relay
    // posts, then a start still waiting for its connection (the engine withdraws it at once;
    // stopping it outright also bounds the close of a running conversation).
    outbound_cancel_->store(true);
    // Copied out under the lock and used outside it; the copy also keeps the pool alive until it
    // is joined at the end.
    std::shared_ptr<WorkerPool> pool;
    {
        std::lock_guard lock(relay_pool_mutex_);
        pool = relay_pool_;
    }
    if (pool) pool->abandon();
    // Done without actions_mutex_: a start waiting for its connection holds it, and stopping the
    // engine is what makes that start return.
    const auto engine = transcription_engine.load();
    if (engine) stop_engine(*engine);
    // The thread joined here calls stop_transcription(), which needs actions_mutex_. Joining it
    // after taking the mutex below would leave each waiting for the other.
    join_recording_end();
    stop_obs_sink();

    std::lock_guard actions(actions_mutex_);
    try {
        // The _locked form, because the mutex is already held. With shutting_down_ set it skips
        // the wait for translation.
        if (is_transcribing) stop_transcription_locked();
    } catch (...) {
    }
    // The stop above may have taken the relay already; the exchange hands it to one of the two
    // places, so it is stopped once.
    if (auto relay = server_sync_client.exchange(nullptr)) relay->stop();
    stop_translation();
    stop_display();
    // A reload that ran meanwhile may have put another engine in place.
    if (const auto current = transcription_engine.load(); current && current != engine) {
        stop_engine(*current);
    }
    std::shared_ptr<EngineInitThread> init_thread;
    {
        std::lock_guard lock(engine_mutex_);
        init_thread = engine_init_thread_;
    }
    // Bounded, so an engine that is slow to load cannot hold up the exit for longer than five
    // seconds. engine_mutex_ has been released by now and stays free meanwhile.
    if (init_thread && init_thread->is_alive()) init_thread->wait_for(std::chrono::seconds(5));
    if (pool) pool->join();
}

ActionOutcome AppController::start_transcription() {
    std::lock_guard actions(actions_mutex_);
    // A start that was queued on the mutex while shutdown() ran sees the flag here and does not
    // open capture again.
    if (shutting_down_) return {false, "Shutting down"};
    if (is_transcribing) return {false, "Already transcribing"};
    if (engine_rebuild_pending_.exchange(false)) {
        // Settings the engine reads when built changed during the last recording.
        reload_engine_locked();
        // Without this wait the readiness check below could refuse the start while the new engine
        // is still loading. The engine is loaded into the local only afterwards, so that it is the
        // rebuilt one.
        wait_engine_initialised();
    }
    auto engine = transcription_engine.load();
    if (!engine || !engine->is_ready()) return {false, "Transcription engine not ready"};
    try {
        // Local mode's other transcription.* keys apply from this start on.
        if (engine->local_recogniser()) engine->set_recording_settings(_recording_settings());
        if (!engine->start_recording()) {
            // A shutdown withdrew the start: nothing failed that the user should hear of.
            if (shutting_down_) return {false, "Shutting down"};
            const std::string detail = engine->_last_error().value_or("");
            std::string message = "Failed to start recording";
            if (!detail.empty()) message += ": " + detail;
            console::print_line("ERROR: " + message);
            return {false, message};
        }
        // Capture has just begun: the recording's time line starts here.
        recording_captions.begin(*config_, [this](const std::string& m) { report_caption_failure(m); });
        if (truthy(config_->get("server_sync.enabled", false))) _start_server_sync();
        // Raised once the caption files and the relay are set up, since from here on the engine's
        // callbacks hand captions to them.
        is_transcribing = true;
        _set_state(AppState::TRANSCRIBING, "Transcribing...");
        return {true, "Transcription started"};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to start transcription: ") + e.what()};
    }
}

ActionOutcome AppController::stop_transcription() {
    std::lock_guard actions(actions_mutex_);
    return stop_transcription_locked();
}

// The caller holds actions_mutex_.
ActionOutcome AppController::stop_transcription_locked() {
    if (!is_transcribing) return {false, "Not transcribing"};
    try {
        // is_transcribing must still be true here: the last final arrives during this call, and
        // _on_final_transcription drops whatever comes once the flag is down.
        if (auto engine = transcription_engine.load()) engine->stop_recording();
        // The engine has delivered its last final; once translation has let out its last
        // ones too, the live caption files are complete.
        if (!shutting_down_) drain_translation();
        recording_captions.end([this](const std::string& m) { report_caption_failure(m); });
        obs_recording_stopped();
        if (auto relay = server_sync_client.exchange(nullptr)) relay->stop();
        is_transcribing = false;
        _set_state(AppState::READY, "Ready");
        return {true, "Transcription stopped"};
    } catch (const std::exception& e) {
        return {false, std::string("Failed to stop transcription: ") + e.what()};
    }
}

AppController::Json AppController::result_payload(const TranscriptionResult& result) {
    Json payload{{"text", result.text},
                 {"user_name", result.user_name},
                 {"timestamp", clock_stamp(result.timestamp)},
                 {"is_preview", !result.is_final}};
    // Added only when true, so a reader takes a missing key as false.
    if (result.backfill) payload["backfill"] = true;
    return payload;
}

// Previews go to the live consumers only, not to the transcript or the caption files.
void AppController::_on_realtime_transcription(const TranscriptionResult& received) {
    if (!is_transcribing || received.backfill) return;
    try {
        // `shown` may point at this object, so it has to live as long as `result` is used. A null
        // `shown` means the caption is withheld from every consumer.
        TranscriptionResult rewritten;
        const TranscriptionResult* shown = caption_for_consumers(received, rewritten);
        if (!shown) return;
        const TranscriptionResult& result = *shown;
        post_display_broadcast(result);
        if (auto relay = server_sync_client.load()) relay->send_preview(result.text, result.timestamp);
        post_obs_caption(result);
        on_preview(result_payload(result));
        post_translation(result);
    } catch (const std::exception& e) {
        console::print_line(std::string("Error handling realtime transcription: ") + e.what());
    }
}

void AppController::_on_final_transcription(const TranscriptionResult& received) {
    if (!is_transcribing) return;
    try {
        TranscriptionResult rewritten;
        const TranscriptionResult* shown = caption_for_consumers(received, rewritten);
        if (!shown) return;
        const TranscriptionResult& result = *shown;
        // The page first: the display loop writes it while this thread keeps the caption
        // (the transcript, the caption files' writes). Late words of an earlier gap are
        // not shown: the page and the relay would show them as new.
        if (!result.backfill) post_display_broadcast(result);
        const TranscriptionResult kept =
            recording_captions.keep(result, [this](const std::string& m) { report_caption_failure(m); });
        transcriptions.append(kept);
        // Late words still reach the caption files, the transcript, on_transcription (marked as
        // backfill) and translation, but skip the relay and OBS.
        if (result.backfill) {
            on_transcription(result_payload(result));
            post_translation(kept);
            return;
        }
        if (auto relay = server_sync_client.load()) {
            relay->send_transcription(result.text, result.timestamp);
        }
        post_obs_caption(result);
        on_transcription(result_payload(result));
        // Last, and only queued: the original has reached every consumer already.
        post_translation(kept);
    } catch (const std::exception& e) {
        // Caught here so that a failing consumer does not unwind into the engine. Consumers later
        // in the order miss this caption; the next one starts afresh.
        console::print_line(std::string("Error handling final transcription: ") + e.what());
    }
}

void AppController::_on_remote_error(const std::string& message) {
    console::print_line("Remote transcription error: " + message);
    on_error(message);
}

void AppController::report_caption_failure(const std::string& message) {
    console::print_line("Warning: " + message);
    on_error(message);
}

void AppController::_on_credits_low(std::int64_t seconds) { on_credits_low(seconds); }

void AppController::_on_link_event(TranscriptionEngine::LinkEvent event, const std::string& text) {
    using LinkEvent = TranscriptionEngine::LinkEvent;
    switch (event) {
        // The state is left alone, as the recording goes on while the engine reconnects; only
        // gave_up ends it.
        case LinkEvent::lost: {
            const std::string message = "Connection to the recogniser lost. Reconnecting...";
            console::print_line(message);
            on_error(message);
            return;
        }
        case LinkEvent::restored:
            // Limited to a running recording, so that a link restored outside one does not set the
            // state to TRANSCRIBING.
            if (is_transcribing) _set_state(AppState::TRANSCRIBING, "Connection to the recogniser restored.");
            return;
        case LinkEvent::gave_up: {
            _on_remote_error(text);
            std::lock_guard lock(recording_end_mutex_);
            // Assigning to a std::thread that is still joinable terminates the process, so the
            // earlier one is joined first.
            if (recording_end_thread_.joinable()) recording_end_thread_.join();
            // Stopping calls back into the engine, so it gets a thread of its own instead of the
            // one delivering this event.
            recording_end_thread_ = std::thread([this] {
                if (!shutting_down_) stop_transcription();
            });
            return;
        }
    }
}

void AppController::join_recording_end() {
    std::thread ending;
    {
        std::lock_guard lock(recording_end_mutex_);
        // Moved out so the join happens without the mutex, and a second caller finds nothing left
        // to join.
        ending = std::move(recording_end_thread_);
    }
    if (ending.joinable() && ending.get_id() != std::this_thread::get_id()) ending.join();
}

// Empties both transcripts; the figure returned is the original's alone.
std::size_t AppController::clear_transcriptions() {
    translated_transcript.clear();
    return transcriptions.clear();
}

std::string AppController::get_transcriptions_text(bool include_timestamps) const {
    return format_transcript(transcriptions.snapshot(), include_timestamps);
}

// Without timestamps, "hi" from Ann and "yo" from nobody give "Ann: hi" and "yo" on two lines,
// with no newline at the end. A name of blanks counts as none.
std::string AppController::format_transcript(const std::vector<TranscriptionResult>& results,
                                             bool include_timestamps) {
    std::string out;
    bool first = true;
    for (const auto& result : results) {
        if (!first) out += '\n';
        first = false;
        std::string line;
        if (include_timestamps) line.append("[").append(clock_stamp(result.timestamp)).append("] ");
        if (!trim(result.user_name).empty()) line.append(result.user_name).append(": ");
        line.append(result.text);
        out += line;
    }
    return out;
}

std::optional<std::string> AppController::current_model_size() const {
    std::lock_guard lock(engine_mutex_);
    return current_model_size_;
}

std::optional<std::string> AppController::current_device_config() const {
    std::lock_guard lock(engine_mutex_);
    return current_device_config_;
}

// Does not take actions_mutex_, so it answers while a start or stop is under way. The fields are
// read one after another and may stem from slightly different moments.
AppController::Json AppController::get_status() const {
    const std::string mode = config_->get_string("remote.mode", "local");
    const auto engine = transcription_engine.load();
    std::string engine_device = "Not initialized";
    if ((mode == "managed" || mode == "byok") && engine) {
        engine_device = std::string("Deepgram (") + (mode == "managed" ? "Managed" : "BYOK") + ")";
    } else if (engine && engine->device()) {
        // Device "cuda" with compute type "int8" reads "CUDA (int8)".
        engine_device = ascii_upper(*engine->device()) + " (" + engine->compute_type().value_or("") + ")";
    }

    const std::string host = config_->get_string("web_server.host", "127.0.0.1");
    const std::int64_t port =
        actual_web_port ? *actual_web_port : config_->get_int("web_server.port", 8080);
    Json status{
        {"state", state()},
        {"is_transcribing", is_transcribing.load()},
        {"version", kVersion},
        {"engine_device", engine_device},
        {"web_server",
         Json{{"host", host},
              {"port", port},
              {"url", "http://" + host + ":" + std::to_string(port)},
              {"running", display_running()}}},
        {"transcription_count", transcriptions.size()},
        {"remote_mode", config_->get("remote.mode", "local")},
        {"server_sync_enabled", config_->get("server_sync.enabled", false)},
        {"is_cloud_only", is_cloud_only},
        // The engine's own word, also while a start is still opening the connection.
        {"recogniser", engine ? engine->recogniser_state() : std::string("idle")},
        {"audio_dropped_seconds", engine ? engine->audio_dropped_seconds() : 0.0},
        {"obs", obs_state()},
    };
    const Json translation = translation_status();
    // Merged into the top level, so a key with the same name as one above would replace it.
    for (const auto& [name, value] : translation.items()) status[name] = value;
    // The on-device recogniser's figures; null for a cloud engine or none.
    Json local = nullptr;
    if (const auto figures = engine ? engine->local_recogniser() : std::nullopt) {
        // The factor is rounded to three decimals for display, but keeping_up uses the exact one:
        // 1.0004 is sent as 1.0 with keeping_up false. One waiting final is still fine, two are
        // not.
        local = Json{{"model", figures->model},
                     {"realtime_model", figures->realtime_model.empty() ? Json(nullptr) : Json(figures->realtime_model)},
                     {"compute_type", figures->compute_type},
                     {"threads", figures->threads},
                     {"real_time_factor", std::round(figures->real_time_factor * 1000) / 1000},
                     {"previews", figures->previews},
                     {"finals_waiting", figures->finals_waiting},
                     {"keeping_up", figures->real_time_factor <= 1.0 && figures->finals_waiting <= 1}};
    }
    status["local_recogniser"] = local;
    return status;
}

}  // namespace qm
