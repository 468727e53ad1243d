#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm {

using Clock = std::chrono::system_clock;

// Local wall-clock time as HH:MM:SS (24-hour, two digits each).
std::string clock_stamp(Clock::time_point when);

// Removes leading and trailing white space.
std::string trim(std::string_view text);

// Where a result's audio lies in its recording: milliseconds from the recording's start.
struct AudioSpan {
    std::uint64_t recording = 0;  // numbers the recordings of this process, from 1
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// One recognised utterance or preview. Built once, never changed afterwards.
struct TranscriptionResult {
    std::string text;  // trimmed
    bool is_final = false;
    Clock::time_point timestamp = Clock::now();
    std::string user_name;
    std::optional<AudioSpan> audio;  // absent when the engine does not know it
    // Transcribed late, from audio buffered while the recogniser was unreachable.
    bool backfill = false;

    static TranscriptionResult make(std::string_view text, bool is_final, std::string user_name,
                                    Clock::time_point timestamp = Clock::now());

    // "[FINAL] [12:00:05] Ann: hello" (diagnostics only).
    std::string str() const;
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

    virtual ~TranscriptionEngine() = default;

    virtual void set_callbacks(ResultCallback realtime_callback, ResultCallback final_callback) = 0;
    virtual void set_error_callback(ErrorCallback) {}
    virtual void set_credits_low_callback(CreditsLowCallback) {}
    virtual void set_link_callback(LinkCallback) {}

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
};

}  // namespace qm
