/*
 * Checks how long to wait between reconnect attempts and when to stop trying. Each request for a
 * delay advances the attempt count, and a reset returns to the immediate first try. The time limit
 * can be replaced through an environment variable.
 */
#include "recognition/reconnect_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectPolicyTest, FirstTryAtOnceThenDoublingUpToTheCapWithJitter) {
    ReconnectPolicy policy(ReconnectPolicy::kGiveUpAfter, 7);
    const long bases[] = {0, 500, 1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (long base : bases) {
        const auto delay = policy.next_delay();
        if (base == 0) {
            EXPECT_EQ(delay.count(), 0);
            continue;
        }
        // Jitter is within 20 percent either way, so 500 allows 400 to 600. The cap applies after
        // jitter: 10000 allows 8000 to 10000, not 12000.
        EXPECT_GE(delay.count(), base * 8 / 10) << "base " << base;
        EXPECT_LE(delay.count(), std::min(base * 12 / 10, 10000L)) << "base " << base;
    }
    // The immediate first try counts as an attempt too.
    EXPECT_EQ(policy.attempts(), 9);
    policy.reset();
    EXPECT_EQ(policy.next_delay().count(), 0);
}

TEST(ReconnectPolicyTest, JitterSpreadsClientsApart) {
    ReconnectPolicy a(ReconnectPolicy::kGiveUpAfter, 1), b(ReconnectPolicy::kGiveUpAfter, 2);
    int differing = 0;
    // The first delay is 0 for both policies, so at most 7 of the 8 pairs can differ; requiring 6
    // tolerates one coincidence.
    for (int i = 0; i < 8; ++i) differing += a.next_delay() != b.next_delay();
    EXPECT_GE(differing, 6);
}

TEST(ReconnectPolicyTest, BaseDelayNeverOverflowsForManyTries) {
    // Doubling this often would overflow an integer, so the cap has to take effect before that.
    EXPECT_EQ(ReconnectPolicy::base_delay(1'000'000), ReconnectPolicy::kMaxBackoff);
}

TEST(ReconnectPolicyTest, GivesUpAfterFiveMinutesOrTheTestLimit) {
    ReconnectPolicy policy;
    EXPECT_FALSE(policy.exhausted(milliseconds(299'999)));
    EXPECT_TRUE(policy.exhausted(milliseconds(300'000)));

    struct Case {
        const char* value;
        // Only a wholly numeric positive value is accepted; zero, negatives and trailing letters
        // fall back to five minutes.
        long expected_ms;
    } cases[] = {{"1500", 1500}, {"", 300000}, {"0", 300000}, {"-3", 300000}, {"12x", 300000}, {"abc", 300000}};
    for (const auto& c : cases) {
        setenv(ReconnectPolicy::kGiveUpEnv, c.value, 1);
        EXPECT_EQ(ReconnectPolicy::give_up_after_from_environment().count(), c.expected_ms) << c.value;
    }
    // The environment belongs to the whole process, so the variable is removed before the default
    // is checked and before other tests run.
    unsetenv(ReconnectPolicy::kGiveUpEnv);
    EXPECT_EQ(ReconnectPolicy::give_up_after_from_environment(), ReconnectPolicy::kGiveUpAfter);
}

}  // namespace
}  // namespace qm
