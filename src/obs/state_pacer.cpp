/*
 * Holds back state changes so that the report callback gets at most a burst of them per window. A
 * change fills the single pending slot, then goes out at once or waits for a timer set to when the
 * oldest recorded pass leaves the window.
 */
#include "obs/state_pacer.h"

namespace qm::obs {

StatePacer::StatePacer(boost::asio::io_context& loop, std::size_t burst, std::chrono::milliseconds window,
                       Report report)
    : timer_(loop), burst_(burst), window_(window), report_(std::move(report)) {}

void StatePacer::changed(std::string state, std::string message) {
    pending_ = State{std::move(state), std::move(message)};
    // The armed timer's handler passes on whatever is pending when it fires, so replacing the slot
    // is enough.
    if (armed_) return;
    const auto now = Clock::now();
    while (!passed_.empty() && now - passed_.front() >= window_) passed_.pop_front();
    if (passed_.size() < burst_) return pass_on();
    armed_ = true;
    // With a burst of 3 and a 1000 ms window, passes at 0, 100 and 200 ms hold a change at 300 ms
    // until 1000 ms.
    timer_.expires_at(passed_.front() + window_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        armed_ = false;
        passed_.pop_front();
        pass_on();
    });
}

void StatePacer::cancel() {
    timer_.cancel();
    armed_ = false;
    pending_.reset();
}

void StatePacer::pass_on() {
    if (!pending_) return;
    State state = std::move(*pending_);
    pending_.reset();
    // A repeat returns before its time is recorded, so it uses up no room in the window.
    if (state == last_) return;
    last_ = state;
    passed_.push_back(Clock::now());
    if (passed_.size() > burst_) passed_.pop_front();
    if (report_) report_(state.first, state.second);
}

}  // namespace qm::obs
