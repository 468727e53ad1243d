/*
 * Keeps the compute and audio seconds of the latest passes under a lock and gives their overall
 * ratio.
 */
#include "on_device/load_meter.h"

namespace qm::on_device {

void LoadMeter::add(double compute_seconds, double audio_seconds) {
    // Written as a negation so that a NaN length is turned away along with zero and negative ones.
    if (!(audio_seconds > 0) || compute_seconds < 0) return;
    std::lock_guard lock(mutex_);
    passes_.emplace_back(compute_seconds, audio_seconds);
    if (passes_.size() > kWindow) passes_.pop_front();
}

double LoadMeter::real_time_factor() const {
    std::lock_guard lock(mutex_);
    double compute = 0, audio = 0;
    for (const auto& [c, a] : passes_) {
        compute += c;
        audio += a;
    }
    // The ratio of the sums weights long passes more: 1 s for 2 s and 3 s for 10 s give 4/12,
    // about 0.33.
    return audio > 0 ? compute / audio : 0.0;
}

}  // namespace qm::on_device
