/*
 * Computes the wait before each connection try: base_delay doubles and caps it, next_delay counts
 * the try and adds the random spread.
 */
#include "recognition/reconnect_policy.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qm {

ReconnectPolicy::ReconnectPolicy(Duration give_up_after, std::uint32_t seed)
    : give_up_after_(give_up_after), rng_(seed) {}

ReconnectPolicy::Duration ReconnectPolicy::give_up_after_from_environment() {
    const char* text = std::getenv(kGiveUpEnv);
    if (!text || !*text) return kGiveUpAfter;
    std::int64_t ms = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, ms);
    // Trailing text such as 500ms leaves ptr short of end, and overflow sets ec; both give the
    // default.
    if (ec != std::errc() || ptr != end || ms <= 0) return kGiveUpAfter;
    return Duration(ms);
}

ReconnectPolicy::Duration ReconnectPolicy::base_delay(int attempt) {
    if (attempt <= 0) return Duration(0);
    // 0.5 s doubled per try; the shift stops growing long before it could overflow.
    const int doublings = std::min(attempt - 1, 16);
    // Try 5 gives 500 << 4 = 8000 ms; try 6 would give 16000 and is cut to 10000.
    return std::min(Duration(kFirstBackoff.count() << doublings), kMaxBackoff);
}

ReconnectPolicy::Duration ReconnectPolicy::next_delay() {
    const Duration base = base_delay(attempt_);
    ++attempt_;
    if (base.count() == 0) return base;
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    const Duration spread_delay(static_cast<std::int64_t>(static_cast<double>(base.count()) * spread(rng_)));
    // Capped again because the spread can lift 10000 towards 12000.
    return std::min(spread_delay, kMaxBackoff);
}

}  // namespace qm
