#pragma once

#include "net/application.h"

#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace qm::net {

// What every session of one server shares: the application it serves and the worker pool
// for RunsOn::worker routes (null: such routes run on the loop).
struct ServerContext {
    std::shared_ptr<const Application> app;
    std::shared_ptr<boost::asio::thread_pool> pool;
};

}  // namespace qm::net
