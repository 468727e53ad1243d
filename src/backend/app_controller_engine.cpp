/*
 * Turns the settings into a running speech engine and replaces that engine on request. A reload
 * stops the current engine; the set-up then picks a cloud or an on-device one by the configured
 * mode, wires its callbacks to the controller and leaves the initialisation to a thread. The
 * outcome comes back later and becomes the ready or error state, unless its engine is no longer
 * the current one. Reloads run under the actions mutex, while the engine mutex covers just the
 * bookkeeping shared with the init thread's callback.
 */
#include "backend/app_controller.h"

#include "backend/callback_gate.h"
#include "core/console.h"
#include "core/text.h"
#include "recognition/deepgram_transcription_engine.h"
#include "recognition/device_manager.h"
#include "recognition/engine_init_thread.h"
#include "recognition/realtime_engine_loader.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qm {
namespace {

constexpr const char* kMissingEngineMessage =
    "On-device transcription is not available in this build. "
    "Please switch to Cloud (Deepgram) mode in Settings.";

// `audio.input_device`: "default" means the host's default device; a number is truncated
// toward zero; a text must spell a whole number, optionally signed, white space around.
std::optional<int> parse_input_device(const Config::Value& value) {
    const auto fail = [&] {
        return std::invalid_argument("Invalid audio.input_device " + value.dump() +
                                     ": expected \"default\" or a whole number");
    };
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text == "default") return std::nullopt;
        const std::string digits = trim(text);
        std::size_t at = 0;
        if (at < digits.size() && (digits[at] == '+' || digits[at] == '-')) ++at;
        if (at == digits.size()) throw fail();
        // Checked digit by digit because std::stoi stops at the first other character and would
        // read "3abc" as 3. A text of " -2 " passes and gives -2.
        for (std::size_t i = at; i < digits.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(digits[i]))) throw fail();
        }
        try {
            return std::stoi(digits);
        } catch (const std::out_of_range&) {
            throw fail();
        }
    }
    // A JSON boolean is not a number to the library, so it has its own branch: true is device 1,
    // false device 0.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
            throw fail();
        }
        return static_cast<int>(number);
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // Checked before the cast, since converting a NaN, an infinity or a value beyond int is
        // undefined behaviour; 2.9 has become 2 by now and passes.
        if (!std::isfinite(number) || std::abs(number) > std::numeric_limits<int>::max()) throw fail();
        return static_cast<int>(number);
    }
    throw fail();
}

// The on-device engine's parameters, as the settings hold them.
RealtimeEngineParams realtime_params(const Config& config, const std::string& model,
                                     const std::string& device, const std::string& language,
                                     const std::string& compute_type,
                                     std::optional<int> device_index, const std::string& user_name) {
    // These values hold in continuous mode, where the three settings below are not read: a
    // configured silence of 0.8 still gives 0.15. Otherwise the settings win, with fallbacks of
    // 0.3, 0.0 and 0.5.
    double post_speech_silence = 0.15, min_gap = 0.0, min_length = 0.3;
    if (!truthy(config.get("transcription.continuous_mode", false))) {
        post_speech_silence = config.get_double("transcription.post_speech_silence_duration", 0.3);
        min_gap = config.get_double("transcription.min_gap_between_recordings", 0.0);
        min_length = config.get_double("transcription.min_length_of_recording", 0.5);
    }
    RealtimeEngineParams params;
    params.device = device;
    params.model = model;
    params.language = language;
    params.compute_type = compute_type;
    // Previews are on unless switched off: a streamer expects words to appear as spoken.
    params.enable_realtime_transcription =
        truthy(config.get("transcription.enable_realtime_transcription", true));
    params.realtime_model = config.get_string("transcription.realtime_model", "tiny.en");
    params.realtime_processing_pause =
        config.get_double("transcription.realtime_processing_pause", 0.1);
    params.silero_sensitivity = config.get_double("transcription.silero_sensitivity", 0.4);
    params.silero_use_onnx = truthy(config.get("transcription.silero_use_onnx", true));
    params.webrtc_sensitivity = config.get_int("transcription.webrtc_sensitivity", 3);
    params.post_speech_silence_duration = post_speech_silence;
    params.min_length_of_recording = min_length;
    params.min_gap_between_recordings = min_gap;
    params.pre_recording_buffer_duration =
        config.get_double("transcription.pre_recording_buffer_duration", 0.2);
    params.beam_size = config.get_int("transcription.beam_size", 5);
    params.initial_prompt = config.get_string("transcription.initial_prompt", "");
    params.no_log_file = truthy(config.get("transcription.no_log_file", true));
    params.input_device_index = device_index;
    params.user_name = user_name;
    return params;
}

}  // namespace

// Reads the settings afresh but names the device "cpu" outright, where the engine set-up asks the
// device manager. An unusable audio.input_device throws std::invalid_argument to the caller.
RealtimeEngineParams AppController::_recording_settings() const {
    const Config& config = *config_;
    std::string compute_type = config.get_string("transcription.compute_type", "default");
    // Only "default" and "auto" are left to the manager; an explicit type such as "int8" is passed
    // on unchanged.
    if (device_manager && (compute_type == "default" || compute_type == "auto")) {
        compute_type = device_manager->get_compute_type();
    }
    return realtime_params(config, config.get_string("transcription.model", "base.en"), "cpu",
                           config.get_string("transcription.language", "en"), compute_type,
                           parse_input_device(config.get("audio.input_device", "default")),
                           config.get_string("user.name", "User"));
}

void AppController::_initialize_engine() {
    Config& config = *config_;
    // Parsed first because it can throw: a bad value then leaves the recorded model and device,
    // the stored engine and the init thread as they were.
    const auto device_index = parse_input_device(config.get("audio.input_device", "default"));

    const std::string model = config.get_string("transcription.model", "base.en");
    const std::string language = config.get_string("transcription.language", "en");
    const std::string device = config.get_string("transcription.device", "auto");
    const std::string compute_type = config.get_string("transcription.compute_type", "default");
    {
        std::lock_guard lock(engine_mutex_);
        current_model_size_ = model;
        current_device_config_ = device;
    }
    const std::string user_name = config.get_string("user.name", "User");

    // The engine and its init thread may outlive this controller by a moment (a thread that
    // did not end in time): every callback they get passes through the gate, which the
    // destructor closes.
    const auto on_preview = [gate = gate_, this](const TranscriptionResult& r) {
        gate->run([&] { _on_realtime_transcription(r); });
    };
    const auto on_final = [gate = gate_, this](const TranscriptionResult& r) {
        gate->run([&] { _on_final_transcription(r); });
    };

    const std::string mode = config.get_string("remote.mode", "local");
    std::shared_ptr<TranscriptionEngine> engine;
    // Any mode other than these two, a misspelt one included, takes the on-device path.
    if (mode == "managed" || mode == "byok") {
        auto cloud = std::make_shared<DeepgramTranscriptionEngine>(config, user_name, device_index);
        transcription_engine.store(cloud);
        cloud->set_callbacks(on_preview, on_final);
        cloud->set_error_callback([gate = gate_, this](const std::string& message) {
            gate->run([&] { _on_remote_error(message); });
        });
        cloud->set_credits_low_callback([gate = gate_, this](std::int64_t seconds) {
            gate->run([&] { _on_credits_low(seconds); });
        });
        cloud->set_link_callback([gate = gate_, this](TranscriptionEngine::LinkEvent event, const std::string& text) {
            gate->run([&] { _on_link_event(event, text); });
        });
        cloud->set_vocabulary(recognition_vocabulary());
        engine = cloud;
    } else {
        const auto factory = lookup_realtime_engine();
        if (!factory) {
            _set_state(AppState::ERROR, kMissingEngineMessage);
            return;
        }
        std::string chosen_device = "cpu";
        if (device_manager) {
            // The device has to be set before the manager is asked for its compute type, which
            // depends on it. Without a manager the engine gets "cpu" and the configured compute
            // type as it stands.
            device_manager->set_device(device);
            chosen_device = device_manager->get_device_for_whisper();
        }
        // "default" is the manager's choice for the device (int8 on the CPU).
        std::string chosen_compute = compute_type;
        if (device_manager && (compute_type == "default" || compute_type == "auto")) {
            chosen_compute = device_manager->get_compute_type();
        }
        const RealtimeEngineParams params = realtime_params(config, model, chosen_device, language,
                                                            chosen_compute, device_index, user_name);
        engine = (*factory)(params);
        if (!engine) throw std::runtime_error("the on-device engine could not be built");
        transcription_engine.store(engine);
        engine->set_callbacks(on_preview, on_final);
        // A model download's progress is the "initializing" state's message.
        engine->set_progress_callback([gate = gate_, this](const std::string& message) {
            gate->run([&] { _set_state(AppState::INITIALIZING, message); });
        });
        // A microphone that fails mid-recording ends the recording as a lost link does.
        engine->set_link_callback([gate = gate_, this](TranscriptionEngine::LinkEvent event, const std::string& text) {
            gate->run([&] { _on_link_event(event, text); });
        });
        engine->set_vocabulary(recognition_vocabulary());
    }

    // The outcome of an engine that a reload or shutdown has already replaced or stopped
    // (its download cut short) says nothing about the current one.
    auto init_thread = std::make_shared<EngineInitThread>(
        engine, [gate = gate_, this, built = std::weak_ptr<TranscriptionEngine>(engine)](
                    bool success, const std::string& message) {
            gate->run([&] {
                // After a reload from engine A to B, a late outcome of A finds B stored and is
                // dropped. The weak pointer keeps this callback from prolonging the engine's life;
                // once the engine is gone, lock() gives null, which cannot equal the non-null
                // current.
                const auto current = transcription_engine.load();
                if (shutting_down_ || !current || current != built.lock()) return;
                {
                    std::lock_guard lock(engine_mutex_);
                    // While a reload waits, the stopped engine is still the stored one, so the
                    // comparison above would let its outcome through; the mark catches it.
                    if (abandoned_init_.lock() == current) return;
                }
                _on_engine_ready(success, message);
            });
        });
    // Declared outside the locked block so that, if this is the last reference to the old thread
    // object, it is destroyed after engine_mutex_ is released; the outcome callback takes the same
    // mutex.
    std::shared_ptr<EngineInitThread> previous;
    {
        std::lock_guard lock(engine_mutex_);
        previous = std::exchange(engine_init_thread_, init_thread);
    }
    // Started last: the outcome may arrive at once, and by then the engine is stored, its
    // callbacks and vocabulary are set, and a reload can find this thread.
    init_thread->start();
}

void AppController::_on_engine_ready(bool success, const std::string& message) {
    if (success) {
        const std::string mode = config_->get_string("remote.mode", "local");
        std::string label;
        if (mode == "managed" || mode == "byok") {
            label = std::string("Deepgram (") + (mode == "managed" ? "Managed" : "BYOK") + ")";
        } else if (const auto engine = transcription_engine.load()) {
            const auto device = engine->device();
            const auto compute_type = engine->compute_type();
            // The label needs both values: "cpu" and "int8" give "Ready | Device: CPU (int8)".
            if (!device || !compute_type) {
                throw std::runtime_error("the engine reports no device or compute type");
            }
            label = ascii_upper(*device) + " (" + *compute_type + ")";
        } else {
            label = "Unknown";
        }
        _set_state(AppState::READY, "Ready | Device: " + label);
    } else if (is_cloud_only) {
        // A cloud-only set-up that fails ends as READY, not ERROR, with this fixed hint in place
        // of the message passed in.
        _set_state(AppState::READY,
                   "Setup needed: Open Settings > Remote Transcription > enter your Deepgram API key");
    } else {
        _set_state(AppState::ERROR, message);
    }
}

// A failed stop must not keep a reload from building the next engine, so exceptions derived from
// std::exception end here; others would pass through.
void AppController::stop_engine_quietly(TranscriptionEngine& engine) {
    try {
        engine.stop();
    } catch (const std::exception& e) {
        console::print_line(std::string("Warning: Error stopping engine: ") + e.what());
    }
}

ActionOutcome AppController::reload_engine() {
    // std::mutex is not recursive, so code that already holds actions_mutex_ must call the _locked
    // variant or it would deadlock.
    std::lock_guard actions(actions_mutex_);
    return reload_engine_locked();
}

ActionOutcome AppController::reload_engine_locked() {
    // After shutdown no engine is built again.
    if (shutting_down_) return {false, "Shutting down"};
    try {
        if (is_transcribing) stop_transcription_locked();
        _set_state(AppState::RELOADING, "Reloading engine...");
        std::shared_ptr<EngineInitThread> running;
        {
            // Only the pointer is copied under the lock. Holding engine_mutex_ during the wait
            // below could block the outcome callback, which takes it too, and so keep the init
            // thread from ending.
            std::lock_guard lock(engine_mutex_);
            running = engine_init_thread_;
        }
        if (running && running->is_alive()) {
            // A stop ends a download or load still running, so the wait is short.
            if (auto engine = transcription_engine.load()) {
                {
                    std::lock_guard lock(engine_mutex_);
                    // Marked before the stop, because stopping can make the init thread report its
                    // outcome right away.
                    abandoned_init_ = engine;
                }
                stop_engine_quietly(*engine);
            }
            // Bounded: after ten seconds the reload goes on even if the thread still runs, and a
            // late outcome is then dropped by the checks in its callback.
            running->wait_for(std::chrono::seconds(10));
        }
        if (auto engine = transcription_engine.load()) stop_engine_quietly(*engine);
        _initialize_engine();
        // Success means that the set-up returned, not that an engine is ready: that result follows
        // through _on_engine_ready.
        return {true, "Engine reload initiated"};
    } catch (const std::exception& e) {
        _set_state(AppState::ERROR, std::string("Engine reload failed: ") + e.what());
        return {false, e.what()};
    }
}

}  // namespace qm
