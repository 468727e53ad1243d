#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qm::net {

// The parts of a ws:// or wss:// address.
struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets for IPv6 literals
    std::string port;
    std::string target;  // path and query, "/" at least
};

// Parses "ws://host[:port][/path][?query]" or the wss form; false on anything else.
bool parse_ws_url(const std::string& url, WsUrl& out);

struct WsClientOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // extra opening-request headers
    std::chrono::milliseconds ping_interval{10000};
    // A ping still unanswered after this long drops the connection; zero: no such limit.
    std::chrono::milliseconds pong_timeout{0};
    // Nothing at all received (messages, pongs, pings) for this long: the peer is gone and
    // the connection is dropped. A quiet peer that answers pings stays; zero: no limit.
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds open_timeout{10000};   // resolve + connect + TLS + upgrade
    std::chrono::milliseconds close_timeout{5000};   // the closing handshake
    std::size_t max_message_size = 4 * 1024 * 1024;
};

struct WsMessage {
    std::string data;
    bool binary = false;
};

struct WsReceiveResult {
    enum class Status { message, timeout, error };
    Status status = Status::error;
    WsMessage message;
    std::string error;  // description of the failure when status is error
    // On an error: the code of the peer's close frame, when the peer closed with one.
    std::optional<int> close_code;
};

// A WebSocket client on one io_context. Every member must be called on that context's
// thread; completions run there too. Incoming messages are read continuously into an inbox,
// so a receive whose wait times out loses nothing. Outgoing frames keep one write in flight.
class WsClient {
public:
    using Done = std::function<void(const std::string& error)>;  // empty error on success
    using OnReceive = std::function<void(WsReceiveResult)>;

    static std::shared_ptr<WsClient> create(boost::asio::io_context& ioc, WsClientOptions options);
    virtual ~WsClient() = default;

    // Opens the connection (TLS verifies the peer's certificate and host name for wss).
    virtual void async_connect(const std::string& url, Done done) = 0;
    // Queues one text or binary frame.
    virtual void async_send(std::string payload, bool binary, Done done) = 0;
    // Delivers the next message, or a timeout after `timeout`, or the connection's failure
    // once every message received before it has been delivered. One receive at a time.
    virtual void async_receive(std::chrono::milliseconds timeout, OnReceive done) = 0;
    // Normal closure; idempotent; failures are ignored.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

}  // namespace qm::net
