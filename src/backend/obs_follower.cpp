#include "backend/obs_follower.h"

#include <algorithm>

namespace qm {

ObsFollower::ObsFollower(Act act, Timing timing)
    : act_(std::move(act)), timing_(timing), timer_(worker_.get_executor()) {}

ObsFollower::~ObsFollower() { stop(); }

void ObsFollower::want(bool start) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (wanted_ != start) wanted_since_ = Clock::now();
    wanted_ = start;
    if (!armed_) arm_locked();
}

void ObsFollower::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        wanted_.reset();
        timer_.cancel();
    }
    worker_.join();
}

ObsFollower::Clock::time_point ObsFollower::due_locked() const {
    Clock::time_point due = wanted_since_ + timing_.settle;
    if (last_action_) due = std::max(due, *last_action_ + timing_.spacing);
    return due;
}

// One wait at a time, however many wishes arrive: a flood costs no more than one timer.
void ObsFollower::arm_locked() {
    armed_ = true;
    timer_.expires_at(due_locked());
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) on_timer();
    });
}

void ObsFollower::on_timer() {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        if (stopped_ || !wanted_) return;
        if (Clock::now() < due_locked()) return arm_locked();  // changed again meanwhile
        start = *wanted_;
        wanted_.reset();
    }
    act_(start);
    std::lock_guard lock(mutex_);
    last_action_ = Clock::now();
    // A wish that came during the action waits for its turn.
    if (wanted_ && !armed_ && !stopped_) arm_locked();
}

}  // namespace qm
