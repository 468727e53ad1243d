/*
 * Drives one RateLimitedLog through a run of hand-made time points, so the one-second interval is
 * tested without sleeping; an empty string from next_line means the line was held back.
 */
#include "net/rate_limited_log.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitedLogTest, OneLineAnIntervalCarryingTheCountHeldBack) {
    RateLimitedLog log("accept", 1s);
    const auto t0 = RateLimitedLog::Clock::time_point{} + 10s;
    EXPECT_EQ(log.next_line("Too many open files", t0), "Too many open files");
    EXPECT_EQ(log.next_line("Too many open files", t0 + 100ms), "");
    EXPECT_EQ(log.next_line("Too many open files", t0 + 999ms), "");
    EXPECT_EQ(log.next_line("Too many open files", t0 + 1s),
              "Too many open files (repeated 2 more times since the last line)");
    EXPECT_EQ(log.next_line("other", t0 + 1500ms), "");
    // A new text does not open the interval: "other" was held back 500 ms after the last line.
    EXPECT_EQ(log.next_line("other", t0 + 2500ms), "other (repeated 1 more time since the last line)");
    EXPECT_EQ(log.next_line("quiet again", t0 + 10s), "quiet again");
}

}  // namespace
}  // namespace qm::net
