#include "backend/api_server.h"

#include "backend/api_routes.h"
#include "backend/app_controller.h"
#include "backend/control_channel.h"
#include "backend/display_link.h"
#include "control_page/control_page.h"
#include "core/loop_thread.h"
#include "net/application.h"
#include "net/host_guard.h"
#include "net/http_server.h"
#include "net/openapi.h"
#include "net/openapi_schema.h"
#include "net/origin_guard.h"
#include "net/response.h"
#include "net/run_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <optional>

#include <unistd.h>

namespace qm {

namespace asio = boost::asio;

namespace {
// Blocking controller actions (start, stop, settings update, reload) run here; nothing
// serialises them, so a few threads let a stop proceed while a start still waits.
constexpr std::size_t kWorkerThreads = 4;
}  // namespace

struct APIServer::Impl {
    explicit Impl(AppController& c) : controller(c), channel(std::make_shared<ControlChannel>(c)) {}

    AppController& controller;
    asio::io_context loop;  // the API loop; declared first so it outlives what posts onto it
    std::shared_ptr<ControlChannel> channel;
    std::shared_ptr<net::HostGuard> host_guard = std::make_shared<net::HostGuard>();
    std::shared_ptr<net::Application> app;
    std::unique_ptr<net::HttpServer> server;
    std::atomic<unsigned short> port{0};

    void _setup_routes();
};

void APIServer::Impl::_setup_routes() {
    const auto cors = net::CorsPolicy::from_environment();
    app = std::make_shared<net::Application>("Quillmere API", "1.0.0");
    app->set_cors(cors);
    // Before any handler, the /obs mount included: a rebound name in Host, or a page of
    // another origin driving the user's browser, is refused. Preflights keep their CORS
    // answer, which grants nothing to a foreign origin.
    app->set_guard([hosts = host_guard, origins = net::OriginGuard(cors)](
                       const net::Request& r) -> std::optional<net::Response> {
        if (auto refused = hosts->check(r)) return refused;
        if (net::CorsPolicy::is_preflight(r)) return std::nullopt;
        return origins.check(r);
    });

    app->set_common_responses(net::openapi::with_error(
        net::openapi::with_error(net::Json::object(), 400,
                                 "A malformed request, or a Host that names another server"),
        403, "Origin not allowed"));

    app->on_startup([weak = std::weak_ptr<ControlChannel>(channel)](
                        const asio::any_io_executor& loop) {
        if (auto channel = weak.lock()) channel->set_event_loop(loop);
    });
    add_api_routes(*app, controller);
    add_control_page_routes(*app);
    app->add_websocket(channel->websocket_route(cors));
    // The description is built from the finished table at first request.
    net::Application* self = app.get();
    app->add(net::Route{
        .method = "GET",
        .path = "/openapi.json",
        .name = "openapi",
        .handler =
            [self](const net::Request&) { return net::json_response(net::build_openapi(*self)); },
        .summary = "This description",
    });
    // Decided once: a display server that starts later is not mounted.
    if (auto display = controller.web_server) {
        if (auto display_app = display_application(*display)) app->mount("/obs", display_app);
    }
}

APIServer::APIServer(AppController& controller) : impl_(std::make_unique<Impl>(controller)) {
    impl_->_setup_routes();
    impl_->channel->_wire_controller_callbacks();
    impl_->server = std::make_unique<net::HttpServer>(impl_->loop, impl_->app, kWorkerThreads);
}

APIServer::~APIServer() {
    stop();
    impl_->server.reset();  // joins the workers while the loop still exists
}

void APIServer::listen(const std::string& host, unsigned short port) {
    impl_->host_guard->set_bind_host(host);
    impl_->server->listen(host, port);
    impl_->port = impl_->server->port();
}

void APIServer::serve(const std::string& host, unsigned short port, int stop_fd) {
    listen(host, port);
    serve(stop_fd);
}

void APIServer::serve(int stop_fd) {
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
    mark_caption_loop_thread();  // it writes every control-channel message
    net::run_loop(impl_->loop);
    impl_->server->stop();
}

void APIServer::stop() { impl_->loop.stop(); }

unsigned short APIServer::port() const { return impl_->port.load(); }

std::shared_ptr<const net::Application> APIServer::application() const { return impl_->app; }

std::size_t APIServer::control_connection_count() const { return impl_->channel->connection_count(); }

}  // namespace qm
