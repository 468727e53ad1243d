#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace qm {

// When to try again after a lost recogniser connection: the first try at once, then about
// 0.5, 1, 2, 4, 8 s and 10 s from there on, each delay spread by up to a fifth either way (never
// beyond 10 s) so that many clients cut off together do not come back in step. Retrying ends once tries have
// failed for `give_up_after` since the loss.
class ReconnectPolicy {
public:
    using Duration = std::chrono::milliseconds;

    static constexpr Duration kFirstBackoff{500};
    static constexpr Duration kMaxBackoff{10000};
    static constexpr Duration kGiveUpAfter{300000};
    // Test-only: a shorter give-up limit, in milliseconds.
    static constexpr const char* kGiveUpEnv = "QM_TEST_RECONNECT_GIVE_UP_MS";

    explicit ReconnectPolicy(Duration give_up_after = kGiveUpAfter,
                             std::uint32_t seed = std::random_device{}());

    // The limit of kGiveUpEnv when it holds a positive whole number, else the default.
    static Duration give_up_after_from_environment();

    // The wait before the next try, and counts the try. Attempt 0 waits nothing.
    Duration next_delay();
    // A connection succeeded: the next loss starts again with an immediate try.
    void reset() { attempt_ = 0; }
    int attempts() const { return attempt_; }

    // The delay of try `attempt` before jitter.
    static Duration base_delay(int attempt);
    // True once `elapsed` since the loss has reached the limit.
    bool exhausted(Duration elapsed) const { return elapsed >= give_up_after_; }
    Duration give_up_after() const { return give_up_after_; }

private:
    Duration give_up_after_;
    std::mt19937 rng_;
    int attempt_ = 0;
};

}  // namespace qm
