/*
 * Steps through a list of waits with a counter and stays on the last one.
 */
#include "obs/retry_schedule.h"

namespace qm::obs {

std::vector<RetrySchedule::Duration> RetrySchedule::default_steps() {
    using std::chrono::seconds;
    return {seconds(1), seconds(2), seconds(5), seconds(10), seconds(30)};
}

RetrySchedule::RetrySchedule(std::vector<Duration> steps) : steps_(std::move(steps)) {
    // next() needs at least one step, since size() - 1 would wrap on an empty list.
    if (steps_.empty()) steps_ = default_steps();
}

RetrySchedule::Duration RetrySchedule::next() {
    // With five steps, attempt_ 7 gives index min(7, 4) = 4.
    const auto step = steps_[std::min(attempt_, steps_.size() - 1)];
    ++attempt_;
    return step;
}

}  // namespace qm::obs
