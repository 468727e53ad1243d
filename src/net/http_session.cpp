#include "net/http_session.h"

#include "net/error_log.h"
#include "net/response.h"
#include "net/websocket_handover.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace qm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr std::size_t kHeaderLimit = 16 * 1024;
}  // namespace

Request to_request(const http::request<http::string_body>& request) {
    Request out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    std::string_view target = request.target();
    auto question = target.find('?');
    out.path = percent_decode(target.substr(0, question));
    if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
    for (const auto& field : request)
        out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.body = request.body();
    return out;
}

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<ServerContext> context)
    : stream_(std::move(socket)), context_(std::move(context)) {}

void HttpSession::run() {
    asio::dispatch(stream_.get_executor(),
                   [self = shared_from_this()] { self->read_request(); });
}

void HttpSession::read_request() {
    parser_.emplace();
    parser_->body_limit(context_->app->body_limit());
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->on_read(ec);
                     });
}

void HttpSession::on_read(boost::system::error_code ec) {
    if (ec == http::error::body_limit) {
        current_ = Request{};
        if (parser_->is_header_done()) current_ = to_request(parser_->get());
        version_ = 11;
        keep_alive_ = false;
        Response answer = detail_response(413, "Request body too large");
        context_->app->finish(current_, answer);
        write(std::move(answer));
        return;
    }
    if (ec) {
        if (ec != http::error::end_of_stream) log_error("read request", ec);
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
    }
    handle(parser_->release());
}

void HttpSession::handle(BeastRequest request) {
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    current_ = to_request(request);
    const bool upgrade = beast::websocket::is_upgrade(request);
    auto resolution = context_->app->resolve(current_, upgrade);

    if (resolution.websocket) {
        if (resolution.websocket->check) {
            if (auto refused = resolution.websocket->check(resolution.request)) {
                keep_alive_ = false;
                context_->app->finish(current_, *refused);
                write(std::move(*refused));
                return;
            }
        }
        stream_.expires_never();
        hand_over_websocket(stream_.release_socket(), std::move(request),
                            std::move(resolution.websocket), std::move(resolution.request));
        return;
    }
    if (resolution.answer) {
        context_->app->finish(current_, *resolution.answer);
        write(std::move(*resolution.answer));
        return;
    }
    auto route = std::move(resolution.route);
    if (route->runs_on == RunsOn::loop || !context_->pool) {
        Response answer = Application::run(*route, resolution.request);
        context_->app->finish(current_, answer);
        write(std::move(answer));
        return;
    }
    // A blocking action: run it on a worker while the loop serves others; answer on the loop.
    stream_.expires_never();
    asio::post(*context_->pool, [self = shared_from_this(), route = std::move(route),
                                 request = std::move(resolution.request)] {
        Response answer = Application::run(*route, request);
        self->context_->app->finish(self->current_, answer);
        asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
            self->write(std::move(answer));
        });
    });
}

void HttpSession::write(Response response) {
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version_);
    for (auto& [name, value] : response.headers.items) message->insert(name, value);
    const bool close = response.close || !keep_alive_;
    message->keep_alive(!close);
    message->body() = std::move(response.body);
    message->prepare_payload();
    if (current_.method == "HEAD") message->body().clear();  // Content-Length stays
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, close](boost::system::error_code ec,
                                                                  std::size_t) {
                          self->on_write(ec, close);
                      });
}

void HttpSession::on_write(boost::system::error_code ec, bool close) {
    if (ec) {
        log_error("write answer", ec);
        return;
    }
    if (close) {
        drain_and_close();
        return;
    }
    read_request();
}

// After an answer that ends the connection (413, a refusal), the client may still be
// sending its body: read and discard it for a short while so that the answer is not lost
// to a reset.
void HttpSession::drain_and_close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
}

void HttpSession::drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                if (!ec) self->drain();
                            });
}

}  // namespace qm::net
