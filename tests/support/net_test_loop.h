#pragma once

#include <chrono>

namespace boost::asio {
class io_context;
}

namespace qm::test {

// Runs the loop until `done` or the deadline; false on a time-out.
bool run_until(boost::asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout);

}  // namespace qm::test
