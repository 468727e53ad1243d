/*
 * Runs one HTTP connection as a chain of asynchronous steps: read the head, check it, read the
 * body, resolve and run the route, write the answer, then read the next request or drain and
 * close. current_, parser_, version_ and keep_alive_ describe the one request in progress, so the
 * next is not read until the answer is written. Callbacks hold a shared pointer to the session,
 * which lives as long as some operation is pending. A step that starts nothing new thereby ends
 * it.
 */
#include "net/http_session.h"

#include "net/error_log.h"
#include "net/request_checks.h"
#include "net/response.h"
#include "net/unreadable_request.h"
#include "net/websocket_handover.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <exception>

namespace qm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Armed once in read_request, so the wait for a request, its head and its body share one
// 120-second span; write arms it afresh.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr std::size_t kHeaderLimit = 16 * 1024;

// "400 Missing Host header": the status and the detail of a refusal, for the log.
std::string refusal_text(const Response& answer) {
    std::string text = std::to_string(answer.status);
    // Parsed without exceptions: a body that is not JSON fails the object test below and only the
    // status is logged.
    const Json body = Json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("detail") && body["detail"].is_string())
        text += " " + body["detail"].get<std::string>();
    return text;
}
}  // namespace

// Serves both a parsed head, whose body is still empty, and a whole message. Fields are added
// rather than set, so repeated headers survive.
Request to_request(const http::request<http::string_body>& request) {
    Request out;
    out.method = std::string(request.method_string());
    set_target(out, std::string(request.target()));
    for (const auto& field : request)
        out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.body = request.body();
    return out;
}

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<ServerContext> context)
    : stream_(std::move(socket)), context_(std::move(context)) {}

// The session must already be owned by a shared_ptr, which shared_from_this requires; that is why
// reading does not start in the constructor.
void HttpSession::run() {
    asio::dispatch(stream_.get_executor(),
                   [self = shared_from_this()] { self->read_request(); });
}

// Runs one step and turns whatever it throws into abort. Asio calls completion handlers from
// inside the loop's run(), so an escaping exception would leave the loop that serves the other
// connections.
template <class Step>
void HttpSession::guarded(std::string_view where, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        abort(where, e.what());
    } catch (...) {
        abort(where, "unknown failure");
    }
}

void HttpSession::abort(std::string_view where, std::string_view what) {
    log_error(where, std::string(what) + "; connection closed");
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
}

// The head first: what it says decides whether a body may be read at all.
void HttpSession::read_request() {
    current_ = Request{};
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is
    // deliberately not cleared: it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(context_->app->body_limit());
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->guarded("read request", [&] { self->on_header(ec); });
        });
}

void HttpSession::on_header(boost::system::error_code ec) {
    if (ec) {
        on_unreadable(ec);
        return;
    }
    const auto& head = parser_->get();
    version_ = head.version();
    keep_alive_ = head.keep_alive();
    current_ = to_request(head);
    if (auto refused = check_request_head(current_, version_)) {
        refuse(std::move(*refused));
        return;
    }
    if (auto refused = adopt_absolute_form(current_)) {
        refuse(std::move(*refused));
        return;
    }
    // A request without a body, such as a plain GET, is complete once its head is read.
    if (parser_->is_done()) {
        handle(parser_->release());
        return;
    }
    // Goes on with the same parser and buffer, since part of the body may have arrived together
    // with the head.
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->guarded("read request", [&] { self->on_body(ec); });
                     });
}

void HttpSession::on_body(boost::system::error_code ec) {
    if (ec) {
        on_unreadable(ec);
        return;
    }
    handle(parser_->release());
}

// Sorts a failed read into three outcomes: 413 for a body over the limit, a refusal if
// unreadable_request_answer supplies one, or else a silent end.
void HttpSession::on_unreadable(boost::system::error_code ec) {
    if (ec == http::error::body_limit) {
        // The limit can trip before on_header has stored the request. Taking the head from the
        // parser lets answer work on the real request, for example to leave out the body for HEAD.
        if (parser_->is_header_done() && current_.method.empty())
            current_ = to_request(parser_->get());
        // Beast writes HTTP/1.1 as 11. It is set here because version_ may not have been read from
        // this request's head.
        version_ = 11;
        keep_alive_ = false;
        answer(detail_response(413, "Request body too large"));
        return;
    }
    // The bytes the parser has not consumed, passed on as evidence of what the client sent.
    const auto& unparsed = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(unparsed.data()), unparsed.size());
    if (auto refused = unreadable_request_answer(ec, parser_->get().target(), bytes)) {
        refuse(std::move(*refused));
        return;
    }
    if (ec != http::error::end_of_stream) log_error("read request", ec);
    boost::system::error_code ignored;
    // No further operation is started, so the session goes once its last reference is released.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A request that cannot be framed or served safely: answered, logged (at most once a
// second, since any client can send them at will), and the connection ends.
void HttpSession::refuse(Response refused) {
    context_->refusals->report(refusal_text(refused));
    version_ = 11;
    keep_alive_ = false;
    answer(std::move(refused));
}

void HttpSession::handle(BeastRequest request) {
    // on_header converted the head alone, so the body is filled in here, before resolve sees the
    // request.
    current_.body = request.body();
    const bool upgrade = beast::websocket::is_upgrade(request);
    // The resolution carries the request that checks and handlers receive; current_ stays behind
    // for finish and the HEAD test in write.
    auto resolution = context_->app->resolve(current_, upgrade);

    if (resolution.websocket) {
        if (auto refused = check_websocket_key(current_)) {
            refuse(std::move(*refused));
            return;
        }
        if (resolution.websocket->check) {
            if (auto refused = resolution.websocket->check(resolution.request)) {
                // Unlike refuse, this closes the connection without reporting to the refusal log.
                keep_alive_ = false;
                answer(std::move(*refused));
                return;
            }
        }
        // The session's timer is switched off before the socket leaves for its new owner. Nothing
        // here may use the stream for I/O after that.
        stream_.expires_never();
        hand_over_websocket(stream_.release_socket(), std::move(request),
                            std::move(resolution.websocket), std::move(resolution.request));
        return;
    }
    if (resolution.answer) {
        answer(std::move(*resolution.answer));
        return;
    }
    auto route = std::move(resolution.route);
    // Without a pool, a worker route runs right here and holds up the loop until it returns.
    if (route->runs_on == RunsOn::loop || !context_->pool) {
        answer(Application::run(*route, resolution.request));
        return;
    }
    // A blocking action: run it on a worker while the loop serves others; answer on the loop.
    stream_.expires_never();
    // Route and request move into the task because this method returns before the task runs. With
    // the timer off, the handler's running time is not limited.
    asio::post(*context_->pool, [self = shared_from_this(), route = std::move(route),
                                 request = std::move(resolution.request)] {
        // Stays empty if the handler run throws, which tells the loop to abort with the failure
        // text instead of answering.
        std::optional<Response> response;
        std::string failure;
        try {
            response = Application::run(*route, request);
        } catch (const std::exception& e) {  // a failure beyond the handler's own (memory)
            failure = e.what();
        }
        // The stream and the session's members belong to the stream's executor, so the worker
        // passes its result back instead of writing it.
        asio::post(self->stream_.get_executor(),
                   [self, response = std::move(response), failure = std::move(failure)]() mutable {
                       if (!response) return self->abort("run handler", failure);
                       self->guarded("write answer", [&] { self->answer(std::move(*response)); });
                   });
    });
}

// Every answer passes through here, refusals included, so finish sees each response before it is
// written.
void HttpSession::answer(Response response) {
    context_->app->finish(current_, response);
    write(std::move(response));
}

void HttpSession::write(Response response) {
    // Held by the completion handler, because async_write only refers to the message and needs it
    // until the write is done.
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version_);
    // insert keeps repeated names, so two Set-Cookie headers both go out.
    for (auto& [name, value] : response.headers.items) message->insert(name, value);
    const bool close = response.close || !keep_alive_;
    message->keep_alive(!close);
    message->body() = std::move(response.body);
    // Must come before the body is cleared for HEAD: a five-byte body gives Content-Length 5,
    // though no body bytes follow.
    message->prepare_payload();
    if (current_.method == "HEAD") message->body().clear();  // Content-Length stays
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, close](boost::system::error_code ec,
                                                                  std::size_t) {
                          self->guarded("write answer", [&] { self->on_write(ec, close); });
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
    // Only sending ends, which tells the client the answer is complete while its remaining bytes
    // can still be received.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The two seconds cover the whole drain, since drain does not arm the timer again; when they
    // run out, the pending read fails and the chain stops.
    stream_.expires_after(std::chrono::seconds(2));
    drain();
}

void HttpSession::drain() {
    // Drops what the request left behind. The bytes read below are never committed to the buffer,
    // so it does not grow from one round to the next.
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                if (!ec) self->drain();
                            });
}

}  // namespace qm::net
