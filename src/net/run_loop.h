#pragma once

namespace boost::asio {
class io_context;
}

namespace qm::net {

// Runs a server's loop on the calling thread until it is stopped. A failure that escapes a
// completion handler is logged and the loop goes on: the handler, and the connection it
// held, are gone, while every other connection keeps being served.
void run_loop(boost::asio::io_context& loop);

}  // namespace qm::net
