#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // The recogniser's own times; otherwise an estimate (the audio sent since the last final).
    bool from_recogniser = false;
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

}  // namespace qm
