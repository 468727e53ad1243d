#pragma once

#include "core/transcription_result.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm::captions {

// Where a final lies on its recording's time line, in ms from the start of its audio.
struct TimeRange {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;

    bool operator==(const TimeRange&) const = default;
};

// One recording's time line for its captions: 0 is the start of its captured audio. The
// engine places most finals itself (the recogniser's times mapped onto the recording across
// reconnects); an engine that places nothing is placed here by the time of receipt. A span
// that is only an estimate (no recogniser times, so the audio since the previous final)
// begins at most kMaxEstimatedSpanMs before its end, so one cue never stretches over a
// silence. Not thread-safe: its owner serialises the calls.
class RecordingTimeline {
public:
    static constexpr std::int64_t kMaxEstimatedSpanMs = 7000;

    explicit RecordingTimeline(std::chrono::steady_clock::time_point capture_start)
        : capture_start_(capture_start) {}

    // The span of a final that the engine placed as `given` (nullopt: placed by nothing),
    // received at `received`.
    TimeRange place(const std::optional<AudioSpan>& given,
                    std::chrono::steady_clock::time_point received);

    // Milliseconds of audio from the start of capture to `when`.
    std::int64_t elapsed_ms(std::chrono::steady_clock::time_point when) const;

private:
    std::chrono::steady_clock::time_point capture_start_;
    std::int64_t previous_end_ms_ = 0;  // the latest end placed, for finals placed by receipt
};

}  // namespace qm::captions
