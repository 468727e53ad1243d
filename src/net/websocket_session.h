#pragma once

#include "net/websocket_connection.h"
#include "net/websocket_frame.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string_view>

namespace qm::net {

// One WebSocket connection on one loop: the handshake (Beast's), then the frames on the
// socket itself: a read loop that hands messages to the route and answers control frames,
// and an ordered send queue with one write in flight that writes each frame's bytes as they
// were encoded, so a frame shared by many connections is written, never re-encoded or copied.
// Its state is touched only on its loop; the public members post onto it.
class WebSocketSession : public WebSocketConnection,
                         public std::enable_shared_from_this<WebSocketSession> {
public:
    // A peer whose queue passes either bound fell too far behind and is dropped. The byte
    // bound keeps a stalled peer's cost small whatever the frame size; a lone frame larger
    // than it still goes out to a peer that keeps up.
    static constexpr std::size_t kMaxQueuedFrames = 4096;
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
    static constexpr std::size_t kMaxIncomingMessage = 1024 * 1024;
    // The upgrade's answer and the closing handshake get this long.
    static constexpr std::chrono::seconds kHandshakeTimeout{30};
    // A peer silent for half of this is pinged; silent for all of it, it is dropped.
    static constexpr std::chrono::seconds kIdleTimeout{60};

    WebSocketSession(boost::asio::ip::tcp::socket socket,
                     std::shared_ptr<const WebSocketRoute> route, Request request);

    // Accepts the upgrade; on the socket's loop.
    void start(boost::beast::http::request<boost::beast::http::string_body> upgrade);

    void send(std::shared_ptr<const std::string> text, SendDone done = {}) override;
    void send(SharedTextFrame frame, SendDone done = {}) override;
    using WebSocketConnection::send;
    void close() override;
    bool is_open() const override { return open_.load(); }
    const Request& request() const override { return request_; }
    boost::asio::any_io_executor executor() const override;
    std::uint64_t id() const override { return id_; }

private:
    // A frame's bytes and what keeps them alive until written (the shared text frame, or
    // a control frame of our own: pong, ping, close).
    struct Outgoing {
        std::shared_ptr<const void> owner;
        std::string_view wire;
        SendDone done;
    };

    static std::size_t held_bytes(const Outgoing& item);
    void on_accept(boost::system::error_code ec);
    void read();
    void on_read(boost::system::error_code ec, std::size_t size);
    bool take_events();
    void enqueue(Outgoing item);
    void send_control(std::string frame);
    void write_front();
    void on_write(boost::system::error_code ec);
    void begin_close(std::uint16_t code, bool tear_down);
    void tear_down();
    void arm_idle_timer();
    void on_idle_tick();
    void drop();
    // Runs a route callback; one that throws ends this connection with a log line (false).
    template <class Callback>
    bool guarded(std::string_view what, Callback&& callback);
    void fail_queue();
    void finish();

    const boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;  // the handshake, idle and closing deadlines
    std::shared_ptr<const WebSocketRoute> route_;
    Request request_;
    ClientFrameReader reader_{kMaxIncomingMessage};
    std::array<char, 4096> read_buffer_{};
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;  // held_bytes of queue_, the frame in flight included
    std::atomic<bool> open_{false};
    bool accepted_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool close_requested_ = false;  // by us: the close frame follows the queued frames
    bool close_sent_ = false;       // a close frame is queued; nothing is written after it
    bool tear_down_ = false;        // the socket closes once that close frame is written
    bool heard_ = false;            // something was read since the last idle tick
    bool pinged_ = false;           // the last idle tick sent a ping
    bool finished_ = false;
    const std::uint64_t id_;
};

}  // namespace qm::net
