/*
 * Runs an io_context on the calling thread, logging each exception that escapes a handler and
 * calling run() again, until run() returns normally.
 */
#include "net/run_loop.h"

#include "net/error_log.h"

#include <boost/asio/io_context.hpp>

#include <exception>

namespace qm::net {

void run_loop(boost::asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            log_error("event loop", std::string(e.what()) + "; its task was dropped");
        } catch (...) {
            log_error("event loop", "unknown failure; its task was dropped");
        }
    }
}

}  // namespace qm::net
