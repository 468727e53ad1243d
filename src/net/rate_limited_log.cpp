/*
 * Limits how often a line is logged by counting, under a mutex, the reports that arrive too early.
 */
#include "net/rate_limited_log.h"

#include "net/error_log.h"

namespace qm::net {

RateLimitedLog::RateLimitedLog(std::string where, Clock::duration interval)
    : where_(std::move(where)), interval_(interval) {}

void RateLimitedLog::report(std::string_view what) {
    const std::string line = next_line(what, Clock::now());
    if (!line.empty()) log_error(where_, line);
}

// With a one-second interval, reports at 0, 0.2, 0.5 and 1.1 s give a line, two empty texts, and a
// line ending "(repeated 2 more times since the last line)". The count ignores whether the texts
// were alike.
std::string RateLimitedLog::next_line(std::string_view what, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Until written_ is set, last_ holds no real time, so the first report passes at once.
    if (written_ && now - last_ < interval_) {
        ++held_back_;
        return {};
    }
    std::string line(what);
    if (held_back_ > 0) {
        line += " (repeated " + std::to_string(held_back_) + " more time" +
                (held_back_ == 1 ? "" : "s") + " since the last line)";
    }
    written_ = true;
    last_ = now;
    held_back_ = 0;
    return line;
}

}  // namespace qm::net
