#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::net {

// An error line that outside traffic can repeat at will (malformed requests, an accept loop
// out of descriptors) is written at most once per interval; the next line written tells how
// many were held back meanwhile. Safe from any thread.
class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimitedLog(std::string where, Clock::duration interval = std::chrono::seconds(1));

    void report(std::string_view what);

    // The text report() writes at `now`, or an empty text while the interval holds it back.
    std::string next_line(std::string_view what, Clock::time_point now);

private:
    const std::string where_;
    const Clock::duration interval_;
    std::mutex mutex_;
    bool written_ = false;
    Clock::time_point last_{};
    std::size_t held_back_ = 0;
};

}  // namespace qm::net
