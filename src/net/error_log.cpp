/*
 * Writes network failures to standard error as lines that begin with "net: ". The overload for
 * error codes drops the expected ends of a connection and passes the text of the others to the
 * second overload, which does the writing.
 */
#include "net/error_log.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cstdio>
#include <mutex>
#include <string>

namespace qm::net {

bool is_expected_error(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::operation_aborted || ec == error::eof || ec == error::connection_reset ||
           ec == error::broken_pipe || ec == error::not_connected || ec == error::bad_descriptor ||
           ec == boost::beast::error::timeout || ec == boost::beast::http::error::end_of_stream ||
           ec == boost::beast::http::error::partial_message ||
           ec == boost::beast::websocket::error::closed;
}

void log_error(std::string_view where, const boost::system::error_code& ec) {
    if (is_expected_error(ec)) return;
    log_error(where, ec.message());
}

void log_error(std::string_view where, std::string_view what) {
    // Shared by all callers; the lock covers both write and flush, so lines from different threads
    // do not mix.
    static std::mutex mutex;
    std::string line = "net: " + std::string(where) + ": " + std::string(what) + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qm::net
