#include "backend/api_server.h"

#include "backend/api_routes.h"
#include "backend/app_controller.h"
#include "net/application.h"
#include "net/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <optional>

#include <unistd.h>

namespace qm {

namespace asio = boost::asio;

namespace {
// Blocking controller actions (start, stop, settings update, reload) run here.
constexpr std::size_t kWorkerThreads = 4;
}  // namespace

struct APIServer::Impl {
    explicit Impl(AppController& c) : controller(c) {}

    AppController& controller;
    asio::io_context loop;  // the API loop; declared first so it outlives what posts onto it
    std::shared_ptr<net::Application> app;
    std::unique_ptr<net::HttpServer> server;
    std::atomic<unsigned short> port{0};
};

APIServer::APIServer(AppController& controller) : impl_(std::make_unique<Impl>(controller)) {
    impl_->app = std::make_shared<net::Application>("Quillmere API", "1.0.0");
    impl_->app->set_cors(net::CorsPolicy::from_environment());
    add_api_routes(*impl_->app, controller);
    impl_->server = std::make_unique<net::HttpServer>(impl_->loop, impl_->app, kWorkerThreads);
}

APIServer::~APIServer() {
    stop();
    impl_->server.reset();  // joins the workers while the loop still exists
}

void APIServer::serve(const std::string& host, unsigned short port, int stop_fd) {
    impl_->server->listen(host, port);
    impl_->port = impl_->server->port();
    impl_->server->start();

    std::optional<asio::posix::stream_descriptor> stop_watch;
    if (stop_fd >= 0) {
        const int own = ::dup(stop_fd);
        if (own >= 0) {
            stop_watch.emplace(impl_->loop, own);
            stop_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this](boost::system::error_code ec) {
                                       if (!ec) stop();
                                   });
        }
    }
    impl_->loop.run();
    impl_->server->stop();
}

void APIServer::stop() { impl_->loop.stop(); }

unsigned short APIServer::port() const { return impl_->port.load(); }

std::shared_ptr<const net::Application> APIServer::application() const { return impl_->app; }

}  // namespace qm
