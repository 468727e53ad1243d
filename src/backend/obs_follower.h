#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace qm {

// Starts and stops transcription when OBS's stream does, on a worker of its own (a start
// blocks; the OBS loop must not). Only the latest wish counts: a newer one replaces one not
// yet acted on. It is acted on once it has held for `settle` and at least `spacing` after
// the previous action, so a stream that flips on and off many times a second (a broken
// OBS) starts or stops nothing until it holds still, and never more than once a `spacing`.
class ObsFollower {
public:
    using Act = std::function<void(bool start)>;
    struct Timing {
        std::chrono::milliseconds spacing{1000};
        std::chrono::milliseconds settle{250};
    };

    explicit ObsFollower(Act act, Timing timing);
    ~ObsFollower();
    ObsFollower(const ObsFollower&) = delete;
    ObsFollower& operator=(const ObsFollower&) = delete;

    // From any thread; returns at once.
    void want(bool start);
    // No action begins after it; waits for one under way. Idempotent.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point due_locked() const;
    void arm_locked();
    void on_timer();

    const Act act_;
    const Timing timing_;
    boost::asio::thread_pool worker_{1};
    std::mutex mutex_;  // guards everything below, the timer included
    boost::asio::steady_timer timer_;
    bool armed_ = false;
    bool stopped_ = false;
    std::optional<bool> wanted_;
    Clock::time_point wanted_since_{};
    std::optional<Clock::time_point> last_action_;
};

}  // namespace qm
