#pragma once

#include <chrono>
#include <vector>

namespace qm::obs {

// Waits before each new try after a lost or refused connection: 1, 2, 5, 10 s, then every
// 30 s. A successful session starts the sequence again.
class RetrySchedule {
public:
    using Duration = std::chrono::milliseconds;

    static std::vector<Duration> default_steps();
    explicit RetrySchedule(std::vector<Duration> steps = default_steps());

    Duration next();  // the wait before the next try; the last step repeats
    void reset() { attempt_ = 0; }

private:
    std::vector<Duration> steps_;
    std::size_t attempt_ = 0;
};

}  // namespace qm::obs
