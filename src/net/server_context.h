#pragma once

#include "net/application.h"
#include "net/rate_limited_log.h"

#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace qm::net {

// What every session of one server shares: the application it serves, the worker pool for
// RunsOn::worker routes (null: such routes run on the loop), and the log of requests refused
// as malformed, which outside traffic could otherwise flood.
struct ServerContext {
    std::shared_ptr<const Application> app;
    std::shared_ptr<boost::asio::thread_pool> pool;
    std::shared_ptr<RateLimitedLog> refusals = std::make_shared<RateLimitedLog>("refused request");
};

}  // namespace qm::net
