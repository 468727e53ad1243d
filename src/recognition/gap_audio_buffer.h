#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The audio of the current recording that no final result has covered yet, kept so that it
// can be sent again after a lost connection. Positions count 16 kHz mono samples from the
// recording's start; the audio is 16-bit little-endian PCM. Covered audio is forgotten at
// once, so the buffer normally holds only the few seconds awaiting their final; it grows
// while the recogniser is unreachable. Past its capacity the oldest audio is dropped, and
// what is dropped is counted unless it is in flight on a healthy connection (it can still
// be covered there). Not thread-safe: owned by the engine loop.
class GapAudioBuffer {
public:
    static constexpr std::size_t kSampleRate = 16000;
    // About 90 s, in whole 1024-sample chunks, so that dropping keeps chunk boundaries.
    static constexpr std::size_t kDefaultCapacitySamples = 1408 * 1024;

    struct Slice {
        std::uint64_t start = 0;  // position of the first sample
        std::string pcm;
        std::uint64_t end() const { return start + pcm.size() / 2; }
    };

    explicit GapAudioBuffer(std::size_t capacity_samples = kDefaultCapacitySamples);

    // Appends the next captured audio (an odd trailing byte is ignored) at end().
    void append(std::string_view pcm);
    // Position just after the last captured sample.
    std::uint64_t end() const { return end_; }

    // A final result covered [from, to): that audio is never needed again.
    void cover(std::uint64_t from, std::uint64_t to);
    // Audio in [from, to) sits on a healthy connection; dropping it is not a loss. An empty
    // range (from == to) marks nothing.
    void set_in_flight(std::uint64_t from, std::uint64_t to);

    // The first kept audio at or after `from` and before `until`: one contiguous run of at
    // most `max_samples`. Nothing when no such audio is kept.
    std::optional<Slice> read(std::uint64_t from, std::size_t max_samples,
                              std::uint64_t until = UINT64_MAX) const;

    // True when audio in [from, until) is kept.
    bool holds(std::uint64_t from, std::uint64_t until) const { return read(from, 1, until).has_value(); }
    std::size_t kept_samples() const { return kept_; }
    std::uint64_t dropped_samples() const { return dropped_; }
    double dropped_seconds() const { return static_cast<double>(dropped_) / kSampleRate; }
    std::size_t capacity_samples() const { return capacity_; }

    // A new recording: forgets everything and starts again at position 0.
    void reset();

private:
    struct Piece {
        std::uint64_t start;
        std::string pcm;
        std::uint64_t end() const { return start + pcm.size() / 2; }
    };

    void drop_oldest(std::size_t samples);
    std::uint64_t counted_loss(std::uint64_t from, std::uint64_t to) const;

    std::size_t capacity_;
    std::deque<Piece> pieces_;  // ordered by position, never overlapping
    std::uint64_t end_ = 0;
    std::size_t kept_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t in_flight_from_ = 0;
    std::uint64_t in_flight_to_ = 0;
};

}  // namespace qm
