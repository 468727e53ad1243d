/*
 * Opens a listening socket and keeps an accept loop going: accept() starts one asynchronous
 * accept, and on_accept() hands the socket to a new HttpSession and starts the next. A failed
 * accept goes through retry_later(), whose timer calls accept() again. open() has to succeed
 * before accept() is called. Pending handlers hold a shared pointer to the listener, so it must be
 * owned by a std::shared_ptr.
 */
#include "net/listener.h"

#include "net/error_log.h"
#include "net/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <system_error>

namespace qm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void throw_failure(const boost::system::error_code& ec, const tcp::endpoint& at) {
    throw std::system_error(ec.value(), std::system_category(),
                            "error while attempting to bind on address ('" +
                                at.address().to_string() + "', " + std::to_string(at.port()) +
                                ")");
}

}  // namespace

Listener::Listener(asio::io_context& loop, std::shared_ptr<ServerContext> context)
    : loop_(loop), acceptor_(loop), retry_(loop), context_(std::move(context)) {}

void Listener::open(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Address reuse must be set before bind to have an effect. Each step runs only if the previous
    // one succeeded, so ec keeps the first failure.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        throw_failure(ec, endpoint);
    }
    // Read back from the socket because port 0 in the endpoint lets the system choose one.
    port_ = acceptor_.local_endpoint().port();
}

void Listener::accept() {
    acceptor_.async_accept(loop_, [self = shared_from_this()](boost::system::error_code ec,
                                                              tcp::socket socket) {
        self->on_accept(ec, std::move(socket));
    });
}

void Listener::on_accept(boost::system::error_code ec, tcp::socket socket) {
    // An accept may already have completed, with its handler still queued, when close() runs; the
    // open check catches that case.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        failures_.report(ec.message());
        retry_later();
        return;
    }
    backoff_ = kFirstBackoff;
    // Captions and answers are small writes that must leave at once: without this, one
    // written while the peer's acknowledgement of the previous one is still delayed
    // waits for it (Nagle).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), context_)->run();
    accept();
}

void Listener::retry_later() {
    retry_.expires_after(backoff_);
    // Successive failures wait 100, 200, 400, 800 and then 1000 ms, until a successful accept
    // resets the wait.
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->acceptor_.is_open()) self->accept();
    });
}

void Listener::close() {
    // Posted so that the acceptor and timer are touched on the loop, not on the caller's thread.
    asio::post(loop_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
    });
}

}  // namespace qm::net
