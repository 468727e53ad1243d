/*
 * Decides when translation requests may go out, from the outcomes reported to it. Callers ask gate
 * before a request and afterwards report through succeeded or failed, which move the back-off
 * time, the pause and the permanent stop. All that state sits behind one mutex, and messages for
 * the user come back as a Report instead of being sent from here.
 */
#include "translation/breaker.h"

#include <algorithm>

namespace qm::translation {

Breaker::Breaker(std::string provider_name, std::chrono::milliseconds pause)
    : provider_(std::move(provider_name)), pause_(pause) {}

Breaker::Gate Breaker::gate(SteadyClock::time_point now) const {
    std::lock_guard lock(mutex_);
    // The stop is tested first, so it outranks a pause that is still running. Once a pause has
    // expired, the ok answer carries open_at_.
    if (stopped_) return {State::stopped, {}};
    if (paused_until_ && now < *paused_until_) return {State::paused, *paused_until_};
    return {State::ok, open_at_};
}

Breaker::State Breaker::state(SteadyClock::time_point now) const { return gate(now).state; }

Breaker::Report Breaker::succeeded() {
    std::lock_guard lock(mutex_);
    Report report;
    failures_in_a_row_ = 0;
    paused_until_.reset();
    // Clearing the flag makes the recovery show once. A stop is not lifted by a late success.
    if (pause_reported_ && !stopped_) {
        report.recovered = true;
        pause_reported_ = false;
    }
    return report;
}

Breaker::Report Breaker::failed(const TranslationAnswer& answer, SteadyClock::time_point now) {
    std::lock_guard lock(mutex_);
    Report report;
    if (stopped_) return report;
    if (answer.outcome == Outcome::stop) {
        stopped_ = true;
        report.error = "Translation stopped: " + provider_ + " answered: " + answer.message;
        return report;
    }
    ++failures_in_a_row_;
    if (failures_in_a_row_ >= kFailuresToPause) {
        // Counting restarts, so the next pause needs five new failures. If no success came
        // between, that pause is silent because pause_reported_ is still set.
        failures_in_a_row_ = 0;
        paused_until_ = now + pause_;
        open_at_ = *paused_until_;
        if (!pause_reported_) {
            pause_reported_ = true;
            report.error = "Translation paused for " + std::to_string(pause_.count() / 1000) + " s after " +
                           std::to_string(kFailuresToPause) + " failed requests in a row: " + answer.message;
        }
        return report;
    }
    // The service's own wait wins over the doubling one, even when it is shorter.
    open_at_ = now + (answer.retry_after ? *answer.retry_after : backoff_after(failures_in_a_row_));
    return report;
}

Breaker::Report Breaker::stop(const std::string& message) {
    std::lock_guard lock(mutex_);
    Report report;
    if (stopped_) return report;
    stopped_ = true;
    report.error = "Translation stopped: " + message;
    return report;
}

// Needs failures of at least 1, since a negative shift is undefined; failed passes 1 to 4.
std::chrono::milliseconds Breaker::backoff_after(int failures) const {
    // 250 ms, 500 ms, 1 s, 2 s: short enough that a blip costs no caption its translation.
    return std::chrono::milliseconds(250) * (1 << std::min(failures - 1, 3));
}

std::string state_name(Breaker::State state) {
    switch (state) {
        case Breaker::State::ok: return "ok";
        case Breaker::State::paused: return "paused";
        case Breaker::State::stopped: return "stopped";
    }
    return "ok";
}

}  // namespace qm::translation
