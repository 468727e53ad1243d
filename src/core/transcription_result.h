#pragma once

#include <chrono>
#include <string>

namespace qm {

using Clock = std::chrono::system_clock;

// Local wall-clock time as HH:MM:SS (24-hour, two digits each).
std::string clock_stamp(Clock::time_point when);

// Removes leading and trailing white space.
std::string trim(std::string_view text);

// One recognised utterance or preview. Built once, never changed afterwards.
struct TranscriptionResult {
    std::string text;  // trimmed
    bool is_final = false;
    Clock::time_point timestamp = Clock::now();
    std::string user_name;

    static TranscriptionResult make(std::string_view text, bool is_final, std::string user_name,
                                    Clock::time_point timestamp = Clock::now());

    // "[FINAL] [12:00:05] Ann: hello" (diagnostics only).
    std::string str() const;
};

}  // namespace qm
