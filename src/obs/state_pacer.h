#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace qm::obs {

// Passes the sink's states on as they come, up to `burst` within a `window`; past that a
// change waits for room and a newer one replaces it. So a stream that flips on and off as
// fast as a broken OBS can send costs a few messages a second, every state of an ordinary
// connection passes, and the latest state always arrives. A state equal to the one last
// passed on is not passed on again. Used on its loop only.
class StatePacer {
public:
    using Report = std::function<void(const std::string& state, const std::string& message)>;

    StatePacer(boost::asio::io_context& loop, std::size_t burst, std::chrono::milliseconds window, Report report);

    void changed(std::string state, std::string message);
    void cancel();

private:
    using Clock = std::chrono::steady_clock;
    using State = std::pair<std::string, std::string>;
    void pass_on();

    boost::asio::steady_timer timer_;
    const std::size_t burst_;
    const std::chrono::milliseconds window_;
    const Report report_;
    std::optional<State> pending_;
    std::optional<State> last_;
    std::deque<Clock::time_point> passed_;  // when the latest `burst_` were passed on
    bool armed_ = false;
};

}  // namespace qm::obs
