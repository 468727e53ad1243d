#pragma once

#include "obs/obs_protocol.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace qm::net {
class WsClient;
struct WsReceiveResult;
}  // namespace qm::net

namespace qm::obs {

// Why a connection ended (or never opened).
enum class EndReason {
    unreachable,  // refused, timed out, not a WebSocket server
    auth_failed,  // closed with 4009
    kicked,       // closed with 4011: the user ended our session
    unsupported,  // 4010, no v5 Hello in time, a Hello older than 5.0.0
    lost,         // any other close or failure once connected
};

struct ConnectionEnd {
    EndReason reason = EndReason::lost;
    std::string detail;  // the transport's description or the close code
};

struct ConnectionOptions {
    std::chrono::milliseconds open_timeout{5000};   // connect and upgrade
    std::chrono::milliseconds hello_timeout{5000};  // upgrade to Hello
    // A request unanswered this long ends the session as lost: OBS has stopped serving it.
    std::chrono::milliseconds request_timeout{10000};
};

// One session with obs-websocket on the caller's loop: opens the WebSocket with the
// protocol's subprotocol, answers Hello with Identify (and the password's answer to its
// challenge), then carries requests and events. Every member must be called on the loop,
// and every callback runs there; after close() none runs any more.
class ObsConnection : public std::enable_shared_from_this<ObsConnection> {
public:
    struct Callbacks {
        std::function<void()> on_identified;
        std::function<void(const Event&)> on_event;
        std::function<void(const ConnectionEnd&)> on_end;  // once, unless closed by us
    };
    using OnResponse = std::function<void(const RequestResponse&)>;

    static std::shared_ptr<ObsConnection> create(boost::asio::io_context& loop,
                                                 ConnectionOptions options, Callbacks callbacks);
    ~ObsConnection();

    // The password never leaves this object except as the challenge's answer.
    void open(const std::string& url, std::string password);
    // Sends a request once identified (dropped before); `done` gets its answer.
    void request(const std::string& type, const Json& data, OnResponse done = {});
    // Ends the session quietly.
    void close();
    bool identified() const { return identified_; }

private:
    ObsConnection(boost::asio::io_context& loop, ConnectionOptions options, Callbacks callbacks);
    void receive_next();
    void on_receive(net::WsReceiveResult result);
    void on_message(const std::string& text);
    void on_hello(const Hello& hello);
    void end(EndReason reason, std::string detail);
    void arm_request_timer();
    void on_request_timer();

    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::string type;
        Clock::time_point deadline;
        OnResponse done;
    };

    boost::asio::io_context& loop_;
    ConnectionOptions options_;
    Callbacks callbacks_;
    std::shared_ptr<net::WsClient> ws_;
    std::string password_;
    bool hello_seen_ = false;
    bool identified_ = false;
    bool ended_ = false;
    std::uint64_t next_request_ = 0;
    std::map<std::string, Pending> pending_;
    boost::asio::steady_timer request_timer_;  // the earliest pending deadline
};

}  // namespace qm::obs
