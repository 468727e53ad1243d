#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::captions {

inline constexpr std::int64_t kMinCueMs = 1000;
inline constexpr std::int64_t kMaxCueMs = 7000;

// One final result placed on its recording's time line, in ms from the start of the audio.
struct TimedText {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
};

// One caption as every format shows it: a time span and one or two lines of clean text.
struct Cue {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::vector<std::string> lines;

    bool operator==(const Cue&) const = default;
};

// Turns finals, in the order they arrive, into cues that never overlap and start in time
// order. A final too long for one cue is split at word boundaries into several, whose times
// are shared out in proportion to their characters. A cue lasts at most kMaxCueMs and at
// least kMinCueMs, less only where the next cue starts sooner.
//
// A cue's end can depend on the next cue's start, so the builder holds back the latest cue
// until the next final arrives or the recording ends (`finish`); every cue it hands out is
// final. Live files therefore lose at most that one cue when the process dies.
class CueBuilder {
public:
    // The cues settled by this final (none, for a text that cleans to nothing).
    std::vector<Cue> add(const TimedText& final_result);
    // The held-back cue, settled with nothing after it; the builder is empty afterwards.
    std::optional<Cue> finish();

private:
    Cue settle(Cue cue, std::optional<std::int64_t> next_start) const;

    std::optional<Cue> pending_;
};

// The cues of a whole recording (add every final, then finish).
std::vector<Cue> build_cues(const std::vector<TimedText>& finals);

}  // namespace qm::captions
