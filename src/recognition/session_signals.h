#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// The signals of one start of a recording. Each start makes its own, so the engine thread
// of an earlier, failed start can neither see the next start's stop being cleared nor set
// its connected signal.
//
// The start waits for "connected"; a stop ends that wait at once, so that a stop or a
// shutdown never waits out the connection time limit of a start still pending.
class SessionSignals {
public:
    enum class Wait { connected, stopped, timed_out, failed };

    // Set by the conversation once the connection is ready for audio.
    void set_connected() {
        {
            std::lock_guard lock(mutex_);
            connected_ = true;
        }
        changed_.notify_all();
    }
    bool connected() const {
        std::lock_guard lock(mutex_);
        return connected_;
    }

    // The stop signal: the conversation's loops end, a pending wait for the connection ends.
    void request_stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }
    bool stopping() const { return stop_.load(); }

    // Set by the conversation when the first connection failed for good: the start ends
    // at once with this reason instead of waiting out its time.
    void set_failed(std::string reason) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(reason);
        }
        changed_.notify_all();
    }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_.value_or("");
    }

    // Waits until connected, stopped, failed, or `timeout` has passed; connected wins a tie.
    Wait wait_connected(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return connected_ || stop_.load() || failure_; });
        if (connected_) return Wait::connected;
        if (stop_.load()) return Wait::stopped;
        return failure_ ? Wait::failed : Wait::timed_out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::optional<std::string> failure_;
    std::atomic<bool> stop_{false};  // read without the lock by the loops
};

}  // namespace qm
