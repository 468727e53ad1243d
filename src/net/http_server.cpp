/*
 * Ties an Application to an event loop. The constructor builds the shared context and the
 * listener, listen binds an address, and start queues the start-up hooks followed by the first
 * accept. listen has to come before start, which only begins accepting on the listener.
 */
#include "net/http_server.h"

#include "net/listener.h"
#include "net/server_context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <system_error>

namespace qm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpServer::HttpServer(asio::io_context& loop, std::shared_ptr<const Application> app,
                       std::size_t worker_threads)
    : loop_(loop), context_(std::make_shared<ServerContext>()) {
    context_->app = std::move(app);
    // A null pool is what HttpSession::handle takes as the sign to run worker routes on the loop.
    if (worker_threads > 0) context_->pool = std::make_shared<asio::thread_pool>(worker_threads);
    listener_ = std::make_shared<Listener>(loop_, context_);
}

HttpServer::~HttpServer() {
    // Accepting ends first; join then waits for the pool's tasks, so a slow handler delays
    // destruction.
    listener_->close();
    if (context_->pool) context_->pool->join();
}

void HttpServer::listen(const std::string& host, unsigned short port) {
    boost::system::error_code ec;
    // Accepts only literal addresses, so a name like "localhost" sets ec and goes to the resolver,
    // whose call overwrites ec.
    auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    tcp::endpoint endpoint;
    if (!ec) {
        endpoint = tcp::endpoint(address, port);
    } else {
        tcp::resolver resolver(loop_);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        // A resolver error belongs to the resolver's own category: keep it, so the text
        // names the real reason rather than an unrelated errno of the same number.
        if (ec || results.empty())
            throw std::system_error(ec ? std::error_code(ec)
                                       : std::make_error_code(std::errc::address_not_available),
                                    "cannot resolve host '" + host + "'");
        // Only the first result is bound, even when a name resolves to both an IPv4 and an IPv6
        // address.
        endpoint = results.begin()->endpoint();
    }
    listener_->open(endpoint);
}

unsigned short HttpServer::port() const { return listener_->port(); }

void HttpServer::start() {
    auto app = context_->app;
    // Posted ahead of accept, so with one thread running the loop the hooks are called before the
    // first connection is taken. The captured app stays alive without the server.
    asio::post(loop_, [app, executor = loop_.get_executor()] {
        for (const auto& hook : app->startup_hooks()) hook(executor);
    });
    asio::post(loop_, [listener = listener_] { listener->accept(); });
}

void HttpServer::stop() { listener_->close(); }

}  // namespace qm::net
