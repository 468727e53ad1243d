#pragma once

#include <chrono>
#include <functional>

namespace qm::test {

// Waits until `predicate` holds, checking every few milliseconds; false at the deadline.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qm::test
