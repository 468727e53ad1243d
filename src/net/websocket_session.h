#pragma once

#include "net/websocket_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <string_view>

namespace qm::net {

// One WebSocket connection on one loop: the handshake, a read loop that hands frames to the
// route, and an ordered send queue with one write in flight. Its state is touched only on
// its loop; the public members post onto it.
class WebSocketSession : public WebSocketConnection,
                         public std::enable_shared_from_this<WebSocketSession> {
public:
    // A peer whose queue passes either bound fell too far behind and is dropped. The byte
    // bound keeps a stalled peer's cost small whatever the frame size; a lone frame larger
    // than it still goes out to a peer that keeps up.
    static constexpr std::size_t kMaxQueuedFrames = 4096;
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
    static constexpr std::size_t kMaxIncomingMessage = 1024 * 1024;

    WebSocketSession(boost::asio::ip::tcp::socket socket,
                     std::shared_ptr<const WebSocketRoute> route, Request request);

    // Accepts the upgrade; on the socket's loop.
    void start(boost::beast::http::request<boost::beast::http::string_body> upgrade);

    void send(std::shared_ptr<const std::string> text, SendDone done = {}) override;
    using WebSocketConnection::send;
    void close() override;
    bool is_open() const override { return open_.load(); }
    const Request& request() const override { return request_; }
    boost::asio::any_io_executor executor() const override;
    std::uint64_t id() const override { return id_; }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        SendDone done;
    };

    static std::size_t held_bytes(const Outgoing& item);
    void on_accept(boost::system::error_code ec);
    void read();
    void on_read(boost::system::error_code ec);
    void enqueue(Outgoing item);
    void write_front();
    void on_write(boost::system::error_code ec);
    void begin_close();
    // A close frame with a code that may not be sent: closed with 1002.
    void fail_protocol();
    void drop();
    // Runs a route callback; one that throws ends this connection with a log line (false).
    template <class Callback>
    bool guarded(std::string_view what, Callback&& callback);
    void fail_queue();
    void finish();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer read_buffer_;
    std::shared_ptr<const WebSocketRoute> route_;
    Request request_;
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;  // held_bytes of queue_, the frame in flight included
    std::atomic<bool> open_{false};
    bool accepted_ = false;
    bool writing_ = false;
    bool close_requested_ = false;
    bool closing_ = false;
    bool finished_ = false;
    const std::uint64_t id_;
};

}  // namespace qm::net
