#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace qm::on_device {

// The engine's real-time factor: seconds of computing per second of audio over the last
// few finals. Above 1.0 the machine cannot keep up with the speech. Thread-safe.
class LoadMeter {
public:
    static constexpr std::size_t kWindow = 8;

    void add(double compute_seconds, double audio_seconds);
    double real_time_factor() const;  // 0 until the first pass

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<double, double>> passes_;
};

}  // namespace qm::on_device
