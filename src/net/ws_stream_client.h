/*
 * Runs a single WebSocket connection as a chain of asynchronous steps: address parsing, name
 * lookup, TCP connect, a TLS handshake where there is one, then the HTTP upgrade. Once upgraded,
 * three activities share the stream: a read loop that hands messages to a waiting receiver or an
 * inbox, a queue that feeds writes one by one, and timers that send pings and watch for silence. A
 * closed or dropped connection surfaces through the pending read, which records the reason and
 * wakes the receiver. Stream and timer handlers hold a shared pointer to the client, so it must be
 * owned by one. Nothing is locked: the state relies on the loop's single thread.
 */
#pragma once

// The WebSocket client over one stream type. Only ws_client_plain.cpp and ws_client_tls.cpp
// include this: each instantiates one stream type, so the two heavy halves compile in
// parallel and no other file sees Beast's WebSocket templates.

#include "net/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>

namespace qm::net::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct NoContext {};

inline std::string describe(const beast::error_code& ec) { return ec.message(); }

// `Context` is what the stream needs beside the loop (the TLS context; NoContext for plain).
template <class Ws, class Context>
class WsStreamClient : public WsClient,
                       public std::enable_shared_from_this<WsStreamClient<Ws, Context>> {
public:
    WsStreamClient(asio::io_context& ioc, WsClientOptions options)
        : ioc_(ioc),
          options_(std::move(options)),
          resolver_(ioc),
          receive_timer_(ioc),
          ping_timer_(ioc),
          pong_timer_(ioc),
          idle_timer_(ioc) {}

    // A rejected address leaves ws_ empty, so another attempt may follow. Once open_stream() has
    // built ws_, a further call is refused even if the attempt failed, since nothing here clears
    // it again.
    void async_connect(const std::string& url, Done done) override {
        if (ws_) return post_done(std::move(done), "connection already opened");
        if (!parse_ws_url(url, url_)) return post_done(std::move(done), "invalid WebSocket address");
        connect_done_ = std::move(done);
        open_stream();
        resolver_.async_resolve(url_.host, url_.port,
                                [self = this->shared_from_this()](beast::error_code ec,
                                                            tcp::resolver::results_type results) {
                                    self->on_resolve(ec, std::move(results));
                                });
    }

    void async_send(std::string payload, bool binary, Done done) override {
        if (!is_open()) return post_done(std::move(done), closed_reason());
        outbox_.push_back(Outgoing{std::move(payload), binary, std::move(done)});
        // The front element stays queued until its write completes, so a size of one means that no
        // write was in flight. With two or more, the running write's handler picks this frame up
        // in turn.
        if (outbox_.size() == 1) write_next();
    }

    void async_receive(std::chrono::milliseconds timeout, OnReceive done) override {
        // The inbox comes before the failure check, so messages that arrived before the connection
        // broke are still handed out, one per call, and only then the error.
        if (!inbox_.empty()) {
            WsReceiveResult result = message_result(std::move(inbox_.front()));
            inbox_.pop_front();
            return post_result(std::move(done), std::move(result));
        }
        if (read_failed_ || !open_) {
            return post_result(std::move(done), error_result(closed_reason(), peer_close_code_));
        }
        waiter_ = std::move(done);
        // Cancelling a timer does not recall a handler that has already been queued with success.
        // Say wait 1 expires just as a message arrives: the message takes the waiter, whose
        // callback starts wait 2, and then the late handler runs with id 1, sees 2 and leaves the
        // new waiter alone.
        const auto id = ++waiter_id_;
        receive_timer_.expires_after(timeout);
        receive_timer_.async_wait([self = this->shared_from_this(), id](beast::error_code ec) {
            if (ec || id != self->waiter_id_ || !self->waiter_) return;
            auto waiter = std::exchange(self->waiter_, nullptr);
            WsReceiveResult timed_out;
            timed_out.status = WsReceiveResult::Status::timeout;
            waiter(std::move(timed_out));
        });
    }

    // Setting closing_ makes is_open() false at once, so new sends are refused and the ping and
    // idle handlers stop. The receive timer is left running: a waiter still gets its timeout, or
    // the error when the read ends.
    void close() override {
        if (closing_) return;
        closing_ = true;
        stop_timers();
        if (!open_) {
            // Still opening: abandon the attempt.
            resolver_.cancel();
            with_ws([](auto& ws) {
                beast::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
            });
            return;
        }
        // The read loop keeps running during the closing handshake and ends with an error of its
        // own, which on_read() then reports. The handler holds the client until the handshake
        // finishes or its time limit passes.
        with_ws([self = this->shared_from_this()](auto& ws) {
            ws.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        });
    }

    bool is_open() const override { return open_ && !closing_ && !read_failed_; }

private:
    struct Outgoing {
        std::string payload;
        bool binary;
        Done done;
    };

    template <class F>
    void with_ws(F&& f) {
        // Before open_stream() there is no stream and the call does nothing, which lets close()
        // run on a client that was never connected.
        if (ws_) f(*ws_);
    }

    // Posting defers the callback until the current call has returned, so a caller is never
    // re-entered from inside async_connect() or async_send(). An empty callback is allowed and
    // dropped.
    void post_done(Done done, std::string error) {
        if (!done) return;
        asio::post(ioc_, [done = std::move(done), error = std::move(error)] { done(error); });
    }

    // Built member by member: gcc's release build took a braced temporary's string for
    // uninitialised.
    static WsReceiveResult message_result(WsMessage message) {
        WsReceiveResult result;
        result.status = WsReceiveResult::Status::message;
        result.message = std::move(message);
        return result;
    }
    static WsReceiveResult error_result(std::string error, std::optional<int> close_code) {
        WsReceiveResult result;
        result.status = WsReceiveResult::Status::error;
        result.error = std::move(error);
        result.close_code = close_code;
        return result;
    }

    void post_result(OnReceive done, WsReceiveResult result) {
        asio::post(ioc_, [done = std::move(done), result = std::move(result)]() mutable {
            done(std::move(result));
        });
    }

    std::string closed_reason() const {
        return close_reason_.empty() ? "WebSocket connection is closed" : close_reason_;
    }

    void fail_connect(const std::string& error) {
        // The callback is taken out of the member before it runs, so the connect outcome is
        // reported at most once and whatever the callback captured is released afterwards.
        if (auto done = std::exchange(connect_done_, nullptr)) done(error);
    }

    void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
        // A lookup that finished just before close() cancelled it still reports success; without
        // this override the abandoned attempt would go on to connect.
        if (closing_) ec = asio::error::operation_aborted;
        if (ec) return fail_connect(describe(ec));
        with_ws([&](auto& ws) {
            auto& layer = beast::get_lowest_layer(ws);
            layer.expires_after(options_.open_timeout);
            layer.async_connect(results, [self = this->shared_from_this()](beast::error_code ec,
                                                                     const tcp::endpoint&) {
                self->on_tcp_connect(ec);
            });
        });
    }

    void on_tcp_connect(beast::error_code ec) {
        if (ec) return fail_connect(describe(ec));
        // Small frames (chunks, results) must leave at once, not wait for Nagle's timer.
        with_ws([](auto& ws) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
        });
        secure_then_upgrade();
    }

    // Defined per stream type in its own file.
    void open_stream();          // builds ws_ (and the TLS context)
    void secure_then_upgrade();  // the TLS handshake where there is one, then upgrade()

    void upgrade() {
        with_ws([&](auto& ws) {
            // The WebSocket layer has its own timeouts, and the TCP stream's deadline from the
            // connect step would otherwise still be running and could cut off the upgraded
            // connection later.
            beast::get_lowest_layer(ws).expires_never();
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = options_.open_timeout;
            // Beast's idle handling is switched off because schedule_ping() and watch_idle() do
            // that work with separate limits and error texts of their own.
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            ws.set_option(timeouts);
            ws.read_message_max(options_.max_message_size);
            ws.set_option(websocket::stream_base::decorator(
                [headers = options_.headers](websocket::request_type& req) {
                    // set() replaces a field of the same name, so an option header overrides one
                    // already in the request, and of two options with the same name the last wins.
                    for (const auto& [name, value] : headers) req.set(name, value);
                }));
            // Builds the Host header. An IPv6 literal gets its brackets back, since the colon
            // before the port would be ambiguous without them, and a scheme's default port is left
            // out. Host "::1" with port 4455 gives "[::1]:4455"; with port 80 on a plain
            // connection it gives "[::1]".
            std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]"
                                                                        : url_.host;
            const bool default_port = url_.port == (url_.secure ? "443" : "80");
            if (!default_port) host += ":" + url_.port;
            ws.async_handshake(response_, host, url_.target,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                   self->on_upgrade(ec);
                               });
        });
    }

    void on_upgrade(beast::error_code ec) {
        if (ec == websocket::error::upgrade_declined) {
            return fail_connect("server rejected WebSocket connection: HTTP " +
                                std::to_string(response_.result_int()));
        }
        if (ec) return fail_connect(describe(ec));
        // close() may have been called after the handshake succeeded but before this handler ran;
        // open_ must then stay false.
        if (closing_) return fail_connect(describe(asio::error::operation_aborted));
        open_ = true;
        with_ws([&](auto& ws) {
            websocket::stream_base::timeout timeouts{};
            // Beast applies handshake_timeout to the closing handshake as well, so from here on
            // the same setting carries the close limit.
            timeouts.handshake_timeout = options_.close_timeout;
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            ws.set_option(timeouts);
            // The stream is a member of the client and stores this callback, so a shared pointer
            // here would be a cycle that keeps both alive for good. Beast runs the callback from
            // within a read, which means pongs are noticed only while the read loop is going.
            std::weak_ptr<WsStreamClient> weak = this->shared_from_this();
            ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
                auto self = weak.lock();
                if (!self) return;
                self->last_received_ = Clock::now();  // any frame shows the peer is there
                if (kind != websocket::frame_type::pong) return;
                self->awaiting_pong_ = false;
                self->pong_timer_.cancel();
            });
        });
        // The timestamp must be set before watch_idle(), which computes its first deadline from
        // it. The connect callback comes last, so it finds the client open and reading.
        last_received_ = Clock::now();
        read_next();
        schedule_ping();
        watch_idle();
        if (auto done = std::exchange(connect_done_, nullptr)) done({});
    }

    void read_next() {
        with_ws([&](auto& ws) {
            ws.async_read(read_buffer_, [self = this->shared_from_this()](beast::error_code ec,
                                                                   std::size_t) {
                self->on_read(ec);
            });
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            read_failed_ = true;
            // A reason already present was left by drop(), and it says more than the aborted read
            // that followed, so it is kept.
            if (close_reason_.empty()) {
                close_reason_ = describe(ec);
                with_ws([&](auto& ws) {
                    // With a code in the close frame the text names it: 4009 from the peer gives
                    // "connection closed by the peer (code 4009)". When this side began the close,
                    // the text says just "connection closed" and peer_close_code_ stays empty, as
                    // the code is then no verdict of the peer.
                    if (ec == websocket::error::closed && ws.reason().code != 0) {
                        if (!closing_) peer_close_code_ = ws.reason().code;
                        close_reason_ = std::string(closing_ ? "connection closed"
                                                             : "connection closed by the peer") +
                                        " (code " + std::to_string(ws.reason().code) + ")";
                    }
                    if (ec == websocket::error::closed && !closing_) {
                        // A close frame without a code counts as "no status received".
                        peer_close_code_ = ws.reason().code != 0 ? ws.reason().code : 1005;
                    }
                });
            }
            stop_timers();
            if (waiter_) {
                receive_timer_.cancel();
                // The member is emptied before the call because the callback may start the next
                // receive, which stores a new waiter in it.
                auto waiter = std::exchange(waiter_, nullptr);
                waiter(error_result(close_reason_, peer_close_code_));
            }
            return;
        }
        last_received_ = Clock::now();
        bool binary = false;
        with_ws([&](auto& ws) { binary = ws.got_binary(); });
        WsMessage message{beast::buffers_to_string(read_buffer_.data()), binary};
        // Beast appends each message to the buffer, so without this the next one would start with
        // the bytes of the last.
        read_buffer_.consume(read_buffer_.size());
        if (waiter_) {
            receive_timer_.cancel();
            auto waiter = std::exchange(waiter_, nullptr);
            waiter(message_result(std::move(message)));
        } else {
            inbox_.push_back(std::move(message));
        }
        if (!read_failed_) read_next();
    }

    // Writes the front of the outbox. The payload is not copied: the operation reads from the
    // queued element, and pushing to the back of a deque leaves references to its elements valid.
    // The element is removed only in the completion handler.
    void write_next() {
        auto& next = outbox_.front();
        with_ws([&](auto& ws) {
            ws.binary(next.binary);
            ws.async_write(asio::buffer(next.payload),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               auto sent = std::move(self->outbox_.front());
                               self->outbox_.pop_front();
                               if (ec) {
                                   // Fail everything still queued behind it.
                                   auto rest = std::move(self->outbox_);
                                   self->outbox_.clear();
                                   if (sent.done) sent.done(describe(ec));
                                   for (auto& item : rest) {
                                       if (item.done) item.done(describe(ec));
                                   }
                                   return;
                               }
                               // The next write must start before the callback. Were the order
                               // reversed with an empty queue, a callback sending C would make the
                               // size one and start C, and this line would then start C a second
                               // time.
                               if (!self->outbox_.empty()) self->write_next();
                               if (sent.done) sent.done({});
                           });
        });
    }

    void schedule_ping() {
        ping_timer_.expires_after(options_.ping_interval);
        ping_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->is_open()) return;
            self->send_ping();
        });
    }

    // The next ping is scheduled only when this one has been written, so two pings are never in
    // flight together. With an interval of 10 s and a pong limit of 15 s, a ping at 10 s sets the
    // deadline to 25 s; the one at 20 s leaves it there, and without a pong the connection drops
    // at 25 s.
    void send_ping() {
        with_ws([&](auto& ws) {
            ws.async_ping({}, [self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return;
                self->schedule_ping();
            });
        });
        // A pong still owed keeps its first deadline: later pings must not push it back.
        if (awaiting_pong_ || options_.pong_timeout <= std::chrono::milliseconds::zero()) return;
        awaiting_pong_ = true;
        pong_timer_.expires_after(options_.pong_timeout);
        pong_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->awaiting_pong_ || !self->is_open()) return;
            self->drop("keepalive ping timeout");
        });
    }

    // Checks, at the moment the limit would pass, whether anything came since.
    void watch_idle() {
        if (options_.idle_timeout <= std::chrono::milliseconds::zero()) return;
        idle_timer_.expires_at(last_received_ + options_.idle_timeout);
        idle_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->is_open()) return;
            if (Clock::now() - self->last_received_ < self->options_.idle_timeout) return self->watch_idle();
            self->drop("nothing received for " + describe_span(self->options_.idle_timeout));
        });
    }

    // Whole seconds are shown as such: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
    static std::string describe_span(std::chrono::milliseconds span) {
        const auto ms = span.count();
        return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    }

    // The peer is gone: drops the socket so that the pending read fails with `reason`.
    void drop(std::string reason) {
        // Must be set before the socket closes, since on_read() replaces an empty reason with the
        // text of the read error.
        close_reason_ = std::move(reason);
        with_ws([](auto& ws) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
    }

    void stop_timers() {
        ping_timer_.cancel();
        pong_timer_.cancel();
        idle_timer_.cancel();
    }

    asio::io_context& ioc_;
    WsClientOptions options_;
    WsUrl url_;
    tcp::resolver resolver_;
    std::optional<Context> context_;
    std::optional<Ws> ws_;  // after the context it refers to
    websocket::response_type response_;
    Done connect_done_;

    beast::flat_buffer read_buffer_;
    // Never filled while a waiter is set: on_read() queues only without one, and async_receive()
    // sets one only when the inbox is empty.
    std::deque<WsMessage> inbox_;
    OnReceive waiter_;
    std::uint64_t waiter_id_ = 0;
    asio::steady_timer receive_timer_;

    std::deque<Outgoing> outbox_;
    asio::steady_timer ping_timer_;
    asio::steady_timer pong_timer_;
    bool awaiting_pong_ = false;
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_received_{};
    asio::steady_timer idle_timer_;

    bool open_ = false;
    bool closing_ = false;
    bool read_failed_ = false;
    std::string close_reason_;
    std::optional<int> peer_close_code_;
};

}  // namespace qm::net::ws_detail
