/*
 * Decides from the audio clock and the current load whether a preview starts now, pushing the due
 * time forward each time one starts or is skipped.
 */
#include "on_device/preview_scheduler.h"

#include <algorithm>
#include <cmath>

namespace qm::on_device {

// A NaN or infinite pause falls back to the minimum.
PreviewScheduler::PreviewScheduler(double pause)
    : pause_(std::isfinite(pause) ? std::max(pause, kMinPause) : kMinPause) {}

std::optional<double> PreviewScheduler::interval(double real_time_factor) const {
    if (real_time_factor > kOverloadFactor) return std::nullopt;
    if (real_time_factor > kSlowFactor) return pause_ * 2;
    return pause_;
}

void PreviewScheduler::utterance_started(double now) { next_due_ = now + pause_; }

bool PreviewScheduler::poll(double now, bool busy, double real_time_factor) {
    const auto every = interval(real_time_factor);
    // While overload stops previews the due time stays put, so one may start at the first poll
    // after recovery.
    if (!every || now < next_due_) return false;
    // Counted from now, so a late poll causes no catch-up: with a 1 s interval, due at 5.0 and
    // polled at 5.3, the next is due at 6.3.
    next_due_ = now + *every;
    if (busy) {
        ++skipped_;
        return false;
    }
    return true;
}

}  // namespace qm::on_device
