#pragma once

#include "translation/provider.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace qm::translation {

// When requests may go, shared by every language of one translation set-up (the key, the
// quota and the service's rate are the same for all of them):
// - a stop (wrong key, quota used up, a language the provider lacks) lasts for the life of
//   this set-up: the settings must change;
// - each failure backs off before the next request (the service's Retry-After, else a
//   doubling wait);
// - `kFailuresToPause` failed requests in a row pause everything for `pause`.
// A stop and each pause are reported once; the first success after a pause is reported
// once as the recovery. Thread-safe: lanes call it from their own loops.
class Breaker {
public:
    using SteadyClock = std::chrono::steady_clock;
    static constexpr int kFailuresToPause = 5;

    enum class State { ok, paused, stopped };

    struct Gate {
        State state = State::ok;
        // In `ok`: when a request may go (now or later); in `paused`: when the pause ends.
        SteadyClock::time_point open_at;
    };

    // What to tell the user after an outcome, each at most once.
    struct Report {
        std::optional<std::string> error;
        bool recovered = false;
    };

    explicit Breaker(std::string provider_name,
                     std::chrono::milliseconds pause = std::chrono::seconds(30));

    Gate gate(SteadyClock::time_point now) const;
    State state(SteadyClock::time_point now) const;

    Report succeeded();
    Report failed(const TranslationAnswer& answer, SteadyClock::time_point now);
    // Stops for a reason of the set-up itself.
    Report stop(const std::string& message);

private:
    std::chrono::milliseconds backoff_after(int failures) const;

    const std::string provider_;
    const std::chrono::milliseconds pause_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    int failures_in_a_row_ = 0;
    SteadyClock::time_point open_at_{};
    std::optional<SteadyClock::time_point> paused_until_;
    // A pause was reported and no success has followed yet.
    bool pause_reported_ = false;
};

std::string state_name(Breaker::State state);

}  // namespace qm::translation
