/*
 * Polls a condition every 5 ms until it holds or time runs out, testing it at least once even with
 * a zero timeout.
 */
#include "support/eventually.h"

#include <thread>

namespace qm::test {

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qm::test
