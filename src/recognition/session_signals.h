#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm {

// A manual-reset event: set once, waited on with a time limit.
class ManualEvent {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// The signals of one start of a recording. Each start makes its own, so the engine thread
// of an earlier, failed start can neither see the next start's stop being cleared nor set
// its connected signal.
struct SessionSignals {
    std::atomic<bool> stop{false};
    ManualEvent connected;
};

}  // namespace qm
