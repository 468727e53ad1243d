#include "net/websocket_session.h"

#include "net/error_log.h"
#include "net/rate_limited_log.h"
#include "net/request_checks.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace qm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
std::atomic<std::uint64_t> next_id{1};

// Any client can send failing handshakes at will: their lines are limited.
RateLimitedLog& handshake_failures() {
    static RateLimitedLog log("websocket handshake");
    return log;
}

// A peer's protocol faults, too.
RateLimitedLog& read_failures() {
    static RateLimitedLog log("websocket read");
    return log;
}
}  // namespace

std::size_t WebSocketSession::held_bytes(const Outgoing& item) {
    return item.text ? item.text->capacity() : 0;
}

WebSocketSession::WebSocketSession(tcp::socket socket, std::shared_ptr<const WebSocketRoute> route,
                                   Request request)
    : ws_(std::move(socket)), route_(std::move(route)), request_(std::move(request)),
      id_(next_id.fetch_add(1)) {}

asio::any_io_executor WebSocketSession::executor() const {
    return const_cast<WebSocketSession*>(this)->ws_.get_executor();
}

void WebSocketSession::start(beast::http::request<beast::http::string_body> upgrade) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    // Pings keep a quiet connection alive and find peers that vanished without a close.
    timeout.idle_timeout = std::chrono::seconds(60);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(kMaxIncomingMessage);
    // Beast echoes any close code above 4999; those may not be sent, so they fail the
    // connection as the other codes that may not be sent do. The callback lives in ws_,
    // which this session owns.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close && !close_code_may_be_sent(ws_.reason().code))
            fail_protocol();
    });
    auto request = std::make_shared<beast::http::request<beast::http::string_body>>(
        std::move(upgrade));
    ws_.async_accept(*request, [self = shared_from_this(), request](boost::system::error_code ec) {
        self->on_accept(ec);
    });
}

template <class Callback>
bool WebSocketSession::guarded(std::string_view what, Callback&& callback) {
    try {
        callback();
        return true;
    } catch (const std::exception& e) {
        log_error("websocket " + route_->path + " " + std::string(what),
                  std::string(e.what()) + "; connection closed");
    } catch (...) {
        log_error("websocket " + route_->path + " " + std::string(what),
                  "unknown failure; connection closed");
    }
    drop();
    return false;
}

void WebSocketSession::on_accept(boost::system::error_code ec) {
    if (ec) {
        if (!is_expected_error(ec)) handshake_failures().report(ec.message());
        return;
    }
    accepted_ = true;
    open_ = true;
    auto self = shared_from_this();
    if (route_->on_open && !guarded("open", [&] { route_->on_open(self); })) return finish();
    read();
}

void WebSocketSession::fail_protocol() {
    if (closing_) return;
    closing_ = true;
    close_requested_ = true;
    open_ = false;
    ws_.async_close(websocket::close_code::protocol_error,
                    [self = shared_from_this()](boost::system::error_code) {});
}

void WebSocketSession::read() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](boost::system::error_code ec,
                                                             std::size_t) { self->on_read(ec); });
}

void WebSocketSession::on_read(boost::system::error_code ec) {
    if (ec) {
        if (!is_expected_error(ec)) read_failures().report(ec.message());
        finish();
        return;
    }
    std::string data = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    if (route_->on_message &&
        !guarded("message", [&] { route_->on_message(shared_from_this(), data, !ws_.got_text()); }))
        return finish();
    read();
}

void WebSocketSession::send(std::shared_ptr<const std::string> text, SendDone done) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), item = Outgoing{std::move(text),
                                                                                 std::move(done)}]()
                                           mutable { self->enqueue(std::move(item)); });
}

void WebSocketSession::enqueue(Outgoing item) {
    if (!open_ || close_requested_) {
        if (item.done) item.done(false);
        return;
    }
    // Payloads are shared between connections, but each queue holds its frames until they
    // are written, so every queue counts every frame it holds. A frame counts for the memory
    // it holds: a JSON text grown while being written can have twice its length reserved.
    const std::size_t size = held_bytes(item);
    if (queue_.size() >= kMaxQueuedFrames ||
        (!queue_.empty() && queued_bytes_ + size > kMaxQueuedBytes)) {
        if (item.done) item.done(false);
        log_error("websocket", "peer fell too far behind; connection dropped");
        drop();
        return;
    }
    queue_.push_back(std::move(item));
    queued_bytes_ += size;
    if (!writing_) write_front();
}

void WebSocketSession::write_front() {
    writing_ = true;
    ws_.text(true);
    auto text = queue_.front().text;
    ws_.async_write(asio::buffer(*text),
                    [self = shared_from_this(), text](boost::system::error_code ec, std::size_t) {
                        self->on_write(ec);
                    });
}

void WebSocketSession::on_write(boost::system::error_code ec) {
    writing_ = false;
    if (queue_.empty()) return;  // failed and cleared meanwhile
    Outgoing done = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= held_bytes(done);
    if (done.done) done.done(!ec);
    if (ec) {
        log_error("websocket write", ec);
        drop();
        return;
    }
    if (!queue_.empty()) {
        write_front();
    } else if (close_requested_) {
        begin_close();
    }
}

void WebSocketSession::close() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
        if (!self->open_ || self->close_requested_) return;
        self->close_requested_ = true;
        if (!self->writing_) self->begin_close();
    });
}

void WebSocketSession::begin_close() {
    if (closing_) return;
    closing_ = true;
    open_ = false;
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](boost::system::error_code) {
                        // The pending read ends with `closed` (or an error) and finishes.
                    });
}

// Ends the connection at once: the socket is closed, pending operations are cancelled and
// the read's failure runs finish().
void WebSocketSession::drop() {
    open_ = false;
    fail_queue();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

void WebSocketSession::fail_queue() {
    auto pending = std::move(queue_);
    queue_.clear();
    queued_bytes_ = 0;
    for (auto& item : pending)
        if (item.done) item.done(false);
}

void WebSocketSession::finish() {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    if (!writing_) fail_queue();
    if (accepted_ && route_->on_close)
        guarded("close", [&] { route_->on_close(shared_from_this()); });
}

}  // namespace qm::net
