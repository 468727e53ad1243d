#pragma once

#include "core/realtime_engine_params.h"
#include "core/transcription_result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// What a cloud engine asks its recogniser for besides the audio, where it talks to the
// recogniser directly: words and phrases to prefer, and its own masking of profanity.
struct RecognitionVocabulary {
    std::vector<std::string> terms;
    bool profanity_filter = false;
    bool operator==(const RecognitionVocabulary&) const = default;
};

// The on-device recogniser's figures for the status: which models it runs and whether the
// machine keeps up (a real-time factor above 1.0 means finals fall behind the speech).
struct LocalRecogniserStatus {
    std::string model;
    std::string realtime_model;  // empty when previews are off
    std::string compute_type;
    int threads = 0;
    double real_time_factor = 0.0;  // 0 until the first final
    bool previews = false;          // previews currently produced (off under load)
    std::size_t finals_waiting = 0;
};

// The interface every recognition engine offers the controller. Optional attributes are
// std::optional: nullopt means the engine does not have the attribute at all.
class TranscriptionEngine {
public:
    using ResultCallback = std::function<void(const TranscriptionResult&)>;
    using ErrorCallback = std::function<void(const std::string&)>;
    using CreditsLowCallback = std::function<void(std::int64_t)>;
    // The recogniser connection of a running recording: lost (retrying), restored, or given
    // up (with the final error; the recording can go no further and should be stopped).
    enum class LinkEvent { lost, restored, gave_up };
    using LinkCallback = std::function<void(LinkEvent, const std::string&)>;
    // A step of a long initialize() (a model download, its loading), worded for the user.
    using ProgressCallback = std::function<void(const std::string&)>;

    virtual ~TranscriptionEngine() = default;

    virtual void set_callbacks(ResultCallback realtime_callback, ResultCallback final_callback) = 0;
    virtual void set_error_callback(ErrorCallback) {}
    virtual void set_credits_low_callback(CreditsLowCallback) {}
    virtual void set_link_callback(LinkCallback) {}
    // Called on the initialising thread, at most twice a second.
    virtual void set_progress_callback(ProgressCallback) {}
    // The vocabulary for the next connections and, where the recogniser can take it on an
    // open connection, for the current one. Any thread.
    virtual void set_vocabulary(const RecognitionVocabulary&) {}

    // The on-device engine's settings as they are now: a recording takes them at its start
    // (the model and device stay those of the engine's set-up).
    virtual void set_recording_settings(const RealtimeEngineParams&) {}

    virtual bool initialize() = 0;
    virtual bool is_ready() const = 0;
    virtual bool start_recording() = 0;
    virtual void stop_recording() = 0;
    virtual void stop() = 0;

    virtual std::optional<std::string> mode() const { return std::nullopt; }
    virtual std::optional<std::string> device() const { return std::nullopt; }
    virtual std::optional<std::string> compute_type() const { return std::nullopt; }
    virtual std::optional<std::string> _last_error() const { return std::nullopt; }
    // "idle", "connecting", "connected" or "reconnecting".
    virtual std::string recogniser_state() const { return "idle"; }
    // Audio of the current recording lost to a full buffer.
    virtual double audio_dropped_seconds() const { return 0.0; }
    // Only the on-device engine has these figures.
    virtual std::optional<LocalRecogniserStatus> local_recogniser() const { return std::nullopt; }
};

}  // namespace qm
