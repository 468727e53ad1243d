/*
 * Runs one WebSocket connection: handshake, reading, queued writing, closing and idle checks, all
 * on the connection's executor. start() lends the socket to a Beast stream for the handshake, and
 * on_accept() then begins a read loop that feeds ClientFrameReader and passes messages to the
 * route. Frames to send enter through enqueue() and leave from the front of queue_ through
 * write_front() and on_write(). An orderly end goes through begin_close(), an abrupt one through
 * drop(); both lead to finish(), which runs on_close once. Pending operations hold a shared
 * pointer to the session, which keeps it alive.
 */
#include "net/websocket_session.h"

#include "net/error_log.h"
#include "net/rate_limited_log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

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

// A peer's read failures, too.
RateLimitedLog& read_failures() {
    static RateLimitedLog log("websocket read");
    return log;
}
}  // namespace

// The frame's size on the wire, header included. queued_bytes_ is raised and lowered by this same
// amount, so it stays the sum over queue_.
std::size_t WebSocketSession::held_bytes(const Outgoing& item) { return item.wire.size(); }

WebSocketSession::WebSocketSession(tcp::socket socket, std::shared_ptr<const WebSocketRoute> route,
                                   Request request)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(executor_),
      route_(std::move(route)),
      request_(std::move(request)),
      id_(next_id.fetch_add(1)) {}

asio::any_io_executor WebSocketSession::executor() const { return executor_; }

void WebSocketSession::start(beast::http::request<beast::http::string_body> upgrade) {
    // Beast checks the upgrade and answers it; the socket comes back for the frames.
    using Handshake = websocket::stream<beast::tcp_stream>;
    auto handshake = std::make_shared<Handshake>(std::move(socket_));
    beast::get_lowest_layer(*handshake).expires_after(kHandshakeTimeout);
    auto request = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(upgrade));
    handshake->async_accept(*request, [self = shared_from_this(), handshake,
                                       request](boost::system::error_code ec) {
        auto& stream = beast::get_lowest_layer(*handshake);
        stream.expires_never();
        self->socket_ = stream.release_socket();
        self->on_accept(ec);
    });
}

// Runs a route callback so that an exception ends this connection, not the loop. On false, drop()
// has already run and the caller must stop.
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
    // Both are set before on_open: open_ lets it send frames, and accepted_ makes on_close follow
    // even when on_open throws.
    accepted_ = true;
    open_ = true;
    auto self = shared_from_this();
    if (route_->on_open && !guarded("open", [&] { route_->on_open(self); })) return;
    // on_open may have overflowed the queue; with no read pending, drop() has then already run
    // finish().
    if (finished_) return;
    read();
    arm_idle_timer();
}

void WebSocketSession::read() {
    // Tells drop() and tear_down() that a read handler is still due and will call finish();
    // without one they call it themselves.
    reading_ = true;
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                                self->on_read(ec, size);
                            });
}

void WebSocketSession::on_read(boost::system::error_code ec, std::size_t size) {
    reading_ = false;
    if (ec) {
        // Once our close frame is queued, a read error is a normal way for the connection to end.
        if (!close_sent_ && !is_expected_error(ec)) read_failures().report(ec.message());
        finish();
        return;
    }
    heard_ = true;
    reader_.feed(read_buffer_.data(), size);
    if (take_events() && !finished_) read();
}

// Hands on every whole message and answers control frames; false once reading is over.
bool WebSocketSession::take_events() {
    using Kind = ClientFrameReader::Event::Kind;
    while (auto event = reader_.next()) {
        switch (event->kind) {
            case Kind::message:
                // The data view is valid only during the call, since the event dies with this loop
                // turn.
                if (route_->on_message &&
                    !guarded("message", [&] { route_->on_message(shared_from_this(), event->data, event->binary); }))
                    return false;
                // A send from on_message can drop the connection, and finish() then runs inside
                // the callback.
                if (finished_) return false;
                break;
            case Kind::ping:
                send_control(encode_server_frame(ws_opcode::pong, event->data));
                break;
            case Kind::pong:
                break;
            case Kind::close:
                // If the peer closed first, its code is echoed, or 1000 when it gave none.
                if (close_sent_) {
                    tear_down();  // the answer to our close
                } else {
                    // Frames still queued are not sent after the answer.
                    begin_close(event->code, true);
                }
                return false;
            case Kind::failure:
                begin_close(event->code, true);
                return false;
        }
    }
    return true;
}

void WebSocketSession::send(std::shared_ptr<const std::string> text, SendDone done) {
    send(TextFrame::make(*text), std::move(done));
}

void WebSocketSession::send(SharedTextFrame frame, SendDone done) {
    // Taken before frame is moved; it points into the shared TextFrame, which the item keeps
    // alive.
    const std::string_view wire = frame->wire();
    // On the loop itself dispatch runs at once, so done(false) can be called before send()
    // returns.
    asio::dispatch(executor_, [self = shared_from_this(),
                               item = Outgoing{std::move(frame), wire, std::move(done)}]() mutable {
        self->enqueue(std::move(item));
    });
}

void WebSocketSession::enqueue(Outgoing item) {
    if (!open_ || close_requested_) {
        if (item.done) item.done(false);
        return;
    }
    // Frames are shared between connections, but each queue holds its frames until they
    // are written, so every queue counts every frame it holds.
    const std::size_t size = held_bytes(item);
    // The byte bound is skipped for an empty queue, so a single frame above kMaxQueuedBytes can
    // still be sent.
    if (queue_.size() >= kMaxQueuedFrames ||
        (!queue_.empty() && queued_bytes_ + size > kMaxQueuedBytes)) {
        // This item is not in queue_, so fail_queue() inside drop() would miss its callback.
        if (item.done) item.done(false);
        log_error("websocket", "peer fell too far behind; connection dropped");
        drop();
        return;
    }
    queue_.push_back(std::move(item));
    queued_bytes_ += size;
    if (!writing_) write_front();
}

void WebSocketSession::send_control(std::string frame) {
    if (!open_ || close_requested_ || close_sent_) return;
    auto bytes = std::make_shared<const std::string>(std::move(frame));
    const std::string_view wire = *bytes;
    enqueue(Outgoing{std::move(bytes), wire, {}});
}

// The frame stays at the front until on_write() takes it off. The handler also holds its owner,
// because drop() may clear the queue while the write is pending.
void WebSocketSession::write_front() {
    writing_ = true;
    const auto& item = queue_.front();
    asio::async_write(socket_, asio::buffer(item.wire.data(), item.wire.size()),
                      [self = shared_from_this(), owner = item.owner](boost::system::error_code ec, std::size_t) {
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
        if (!close_sent_) log_error("websocket write", ec);
        drop();
        return;
    }
    if (!queue_.empty()) {
        write_front();
    } else if (close_sent_) {
        if (tear_down_) tear_down();  // our close frame is out; nothing follows it
    } else if (close_requested_) {
        begin_close(close_code::normal, false);
    }
}

void WebSocketSession::close() {
    asio::dispatch(executor_, [self = shared_from_this()] {
        if (!self->open_ || self->close_requested_) return;
        // From here enqueue() refuses new frames while those already queued still go out.
        self->close_requested_ = true;
        if (!self->writing_ && self->queue_.empty()) self->begin_close(close_code::normal, false);
    });
}

// Queues the close frame after the frame in flight, dropping the others. With `tear_down`
// (an answer to the peer's close, or a protocol failure) the socket closes once it is
// written; otherwise reading goes on until the peer answers or the handshake time passes.
void WebSocketSession::begin_close(std::uint16_t code, bool tear_down) {
    if (close_sent_) return;
    // Set before fail_queue(), whose callbacks may call send() or close() again: both then see a
    // closed connection.
    open_ = false;
    close_sent_ = true;
    tear_down_ = tear_down;
    // on_write() takes the front item as the one written, so the frame in flight must stay first
    // and keep its callback.
    if (writing_ && !queue_.empty()) {
        Outgoing in_flight = std::move(queue_.front());
        queue_.pop_front();
        fail_queue();
        queued_bytes_ = held_bytes(in_flight);
        queue_.push_back(std::move(in_flight));
    } else {
        fail_queue();
    }
    auto bytes = std::make_shared<const std::string>(encode_close_frame(code));
    const std::string_view wire = *bytes;
    queue_.push_back(Outgoing{std::move(bytes), wire, {}});
    queued_bytes_ += wire.size();
    if (!writing_) write_front();
    // Resetting the shared timer cancels the idle wait, whose handler ignores the error. If this
    // deadline passes, the connection is dropped.
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->finished_) self->drop();
    });
}

void WebSocketSession::tear_down() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (!reading_) finish();
}

void WebSocketSession::arm_idle_timer() {
    timer_.expires_after(kIdleTimeout / 2);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_idle_tick();
    });
}

// Pings a peer that said nothing for half the idle time; drops one silent for all of it.
void WebSocketSession::on_idle_tick() {
    // This tick may have been queued before begin_close() took the timer; arming again would
    // cancel the close deadline.
    if (finished_ || close_sent_) return;
    // A tick after traffic only clears the flags, the next silent one pings, and the one after
    // that drops the connection.
    if (heard_) {
        heard_ = false;
        pinged_ = false;
    } else if (!pinged_) {
        pinged_ = true;
        send_control(encode_server_frame(ws_opcode::ping, {}));
    } else {
        drop();
        return;
    }
    arm_idle_timer();
}

// Ends the connection at once: the socket is closed, pending operations are cancelled and
// the read's failure runs finish().
void WebSocketSession::drop() {
    open_ = false;
    fail_queue();
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (!reading_) finish();
}

void WebSocketSession::fail_queue() {
    // Moved out first, so a callback that reaches the queue again cannot disturb the loop.
    auto pending = std::move(queue_);
    queue_.clear();
    queued_bytes_ = 0;
    for (auto& item : pending)
        if (item.done) item.done(false);
}

void WebSocketSession::finish() {
    if (finished_) return;
    // Set before the callbacks, so that a drop() from a failing on_close does not start a second
    // round.
    finished_ = true;
    open_ = false;
    timer_.cancel();
    // With a write pending the queue is left to on_write(), which still needs its front item.
    if (!writing_) fail_queue();
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (accepted_ && route_->on_close) guarded("close", [&] { route_->on_close(shared_from_this()); });
}

}  // namespace qm::net
