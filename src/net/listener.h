#pragma once

#include "net/server_context.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace qm::net {

// Accepts TCP connections on one loop and hands each to a new HTTP session.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(boost::asio::io_context& loop, std::shared_ptr<ServerContext> context);

    // Open, reuse address, bind, listen. Throws std::system_error on failure.
    void open(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short port() const { return port_; }
    void accept();  // begins the accept loop
    void close();   // safe from any thread

private:
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& loop_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<ServerContext> context_;
    unsigned short port_ = 0;
};

}  // namespace qm::net
