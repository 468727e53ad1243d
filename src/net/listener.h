#pragma once

#include "net/rate_limited_log.h"
#include "net/server_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace qm::net {

// Accepts TCP connections on one loop and hands each to a new HTTP session. A failed accept
// (out of descriptors, say) would fail again at once: the next one waits, longer while the
// failures go on, and they are logged at most once a second.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(boost::asio::io_context& loop, std::shared_ptr<ServerContext> context);

    // Open, reuse address, bind, listen. Throws std::system_error on failure.
    void open(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short port() const { return port_; }
    void accept();  // begins the accept loop
    void close();   // safe from any thread

private:
    static constexpr std::chrono::milliseconds kFirstBackoff{100};
    static constexpr std::chrono::milliseconds kLongestBackoff{1000};

    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void retry_later();

    boost::asio::io_context& loop_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::chrono::milliseconds backoff_ = kFirstBackoff;
    RateLimitedLog failures_{"accept"};
    std::shared_ptr<ServerContext> context_;
    unsigned short port_ = 0;
};

}  // namespace qm::net
