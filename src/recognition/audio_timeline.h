#pragma once

#include <cstdint>
#include <deque>
#include <functional>

namespace qm {

// Where the audio of one recogniser connection sits in the recording. The recogniser's
// times (`start`, `duration`, in seconds) restart at 0 on every connection and count only
// the audio sent on it, which after a reconnect need not be one contiguous run of the
// recording: this maps connection time to recording positions (16 kHz samples from the
// recording's start). The one place where that translation is made.
class AudioTimeline {
public:
    static constexpr std::uint64_t kSampleRate = 16000;

    // `samples` of the recording from `position` on were sent next on this connection.
    void sent(std::uint64_t position, std::uint64_t samples);
    // Samples sent on this connection so far (the connection's clock, in samples).
    std::uint64_t sent_samples() const { return sent_; }
    // Recording position just after the last sample sent, or nothing sent yet: 0.
    std::uint64_t last_position_end() const;

    // Connection seconds to a connection sample index (rounded, never negative).
    static std::uint64_t to_samples(double seconds);
    static std::int64_t to_ms(std::uint64_t position) { return static_cast<std::int64_t>(position / 16); }

    // Calls `covered(from, to)` with each recording range that connection samples
    // [from, to) were taken from, in order.
    void for_each_range(std::uint64_t from, std::uint64_t to,
                        const std::function<void(std::uint64_t, std::uint64_t)>& covered) const;
    // The recording position of connection sample `index` (the end of the nearest run when
    // the index falls outside what was sent).
    std::uint64_t position_of(std::uint64_t index) const;

    // Forgets runs that end at or before connection sample `index`: results are in order, so
    // nothing earlier is asked again.
    void forget_before(std::uint64_t index);

private:
    struct Run {
        std::uint64_t index;     // connection sample index of the first sample
        std::uint64_t position;  // its recording position
        std::uint64_t samples;
    };
    std::deque<Run> runs_;
    std::uint64_t sent_ = 0;
};

}  // namespace qm
