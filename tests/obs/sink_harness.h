/*
 * Runs an `ObsSinkThread` for tests and turns its callbacks into data a test can wait on and read.
 * Each state or follow request the sink reports goes through `record`, which appends it under one
 * mutex and then wakes the waiters. The test thread drives the sink through `sink()`, blocks in a
 * wait method, and reads the history as copies taken under the same mutex.
 */
#pragma once

#include "obs/obs_sink_thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::obs::test {

// Protocol intervals shortened so that retries, grace and the preview rate show in tests.
inline SinkOptions fast_options() {
    SinkOptions options;
    options.retry_steps = {std::chrono::milliseconds(100)};
    options.live_grace = std::chrono::milliseconds(600);
    options.preview_interval = std::chrono::milliseconds(300);
    options.connection.hello_timeout = std::chrono::milliseconds(500);
    options.connection.open_timeout = std::chrono::milliseconds(2000);
    return options;
}

inline ObsSettings settings_for(const std::string& url, std::string password = "") {
    ObsSettings settings;
    settings.captions = true;
    settings.url = url;
    settings.password = std::move(password);
    settings.clear_after = 0;  // never, unless a test wants it
    return settings;
}

// A sink on its own thread, recording every state and follow request it reports.
class SinkHarness {
public:
    explicit SinkHarness(SinkOptions options = fast_options()) {
        ObsSink::Callbacks callbacks;
        callbacks.on_state = [this](const std::string& state, const std::string& message) {
            record([&] { states_.push_back({state, message}); });
        };
        callbacks.on_follow = [this](ObsSink::Follow what) {
            record([&] { follows_.push_back(what == ObsSink::Follow::start ? "start" : "stop"); });
        };
        // Built last in the constructor, once both callbacks are set, as the sink may report from
        // its own thread from here on.
        sink_ = std::make_unique<ObsSinkThread>(std::move(options), std::move(callbacks));
    }
    // The callbacks capture `this`, so the sink is stopped before any member they write to goes
    // away.
    ~SinkHarness() { sink_->stop(); }

    ObsSinkThread& sink() { return *sink_; }

    std::vector<std::string> states() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& state : states_) names.push_back(state.first);
        return names;
    }
    // Gives the message of the first report of `state`, even if later ones differ; empty if it was
    // never reported.
    std::string message_of(const std::string& state) const {
        std::lock_guard lock(mutex_);
        for (const auto& s : states_) {
            if (s.first == state) return s.second;
        }
        return {};
    }
    std::vector<std::string> follows() const {
        std::lock_guard lock(mutex_);
        return follows_;
    }

    // Waits until the latest state is `state`.
    bool wait_state(const std::string& state,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        // Only the newest entry counts: a state that is quickly followed by another can be missed
        // here, though `states()` still lists it.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return !states_.empty() && states_.back().first == state; });
    }
    // Counts from construction, not from the previous call: to see a second request, wait for 2.
    bool wait_follows(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return follows_.size() >= count; });
    }

private:
    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        // Notified after the lock is released, so a woken waiter need not block on it again.
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> states_;
    std::vector<std::string> follows_;
    std::unique_ptr<ObsSinkThread> sink_;
};

}  // namespace qm::obs::test
