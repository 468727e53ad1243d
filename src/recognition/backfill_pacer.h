#pragma once

#include <chrono>
#include <cstdint>

namespace qm {

// Paces audio that is sent from the buffer rather than as it is captured: by any moment,
// no more than `speed` times the real time elapsed since the first send (the recogniser
// accepts audio at most that fast). A small head start lets the first chunks go at once.
class BackfillPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kDefaultSpeed = 1.25;
    static constexpr std::uint64_t kSampleRate = 16000;

    // Speeds at or below zero, or not a number, fall back to the default.
    explicit BackfillPacer(double speed = kDefaultSpeed,
                           std::chrono::milliseconds head_start = std::chrono::milliseconds(250));

    // Starts the clock (the first send).
    void start(Clock::time_point now);
    bool started() const { return started_; }
    // When `samples` more may go after what has been sent; `now` or earlier means at once.
    Clock::time_point ready_at(std::uint64_t samples) const;
    void sent(std::uint64_t samples) { sent_ += samples; }
    std::uint64_t sent_samples() const { return sent_; }
    double speed() const { return speed_; }

    static double sanitise_speed(double speed);

private:
    double speed_;
    std::chrono::milliseconds head_start_;
    bool started_ = false;
    Clock::time_point start_{};
    std::uint64_t sent_ = 0;
};

}  // namespace qm
