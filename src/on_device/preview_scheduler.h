#pragma once

#include <optional>

namespace qm::on_device {

// When the next preview of the open utterance is due, in seconds of audio. A preview runs
// every `pause` (at least 0.5 s) while nothing else is being transcribed; a preview that
// falls due while a pass runs is skipped, never queued, so previews cannot fall behind.
// Under load the interval doubles (real-time factor above 0.8), and above 1.0 previews stop
// until the machine keeps up again.
class PreviewScheduler {
public:
    static constexpr double kMinPause = 0.5;
    static constexpr double kSlowFactor = 0.8;
    static constexpr double kOverloadFactor = 1.0;

    explicit PreviewScheduler(double pause);

    // A new utterance opened at `now`.
    void utterance_started(double now);
    // Whether a preview should start at `now`. When one is due but `busy`, it is skipped and
    // the next falls due an interval later.
    bool poll(double now, bool busy, double real_time_factor);

    // The interval at this load, or nullopt when previews are off.
    std::optional<double> interval(double real_time_factor) const;
    double pause() const { return pause_; }
    int skipped() const { return skipped_; }

private:
    double pause_;
    double next_due_ = 0.0;
    int skipped_ = 0;
};

}  // namespace qm::on_device
