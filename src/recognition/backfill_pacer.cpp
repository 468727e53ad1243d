#include "recognition/backfill_pacer.h"

#include <cmath>

namespace qm {

double BackfillPacer::sanitise_speed(double speed) {
    return std::isfinite(speed) && speed > 0 ? speed : kDefaultSpeed;
}

BackfillPacer::BackfillPacer(double speed, std::chrono::milliseconds head_start)
    : speed_(sanitise_speed(speed)), head_start_(head_start) {}

void BackfillPacer::start(Clock::time_point now) {
    started_ = true;
    start_ = now;
    sent_ = 0;
}

BackfillPacer::Clock::time_point BackfillPacer::ready_at(std::uint64_t samples) const {
    // Audio seconds after this send, spread over real time at `speed`, less the head start.
    const double audio_seconds = static_cast<double>(sent_ + samples) / kSampleRate;
    const auto due = std::chrono::duration<double>(audio_seconds / speed_) - head_start_;
    return start_ + std::chrono::duration_cast<Clock::duration>(due);
}

}  // namespace qm
