#pragma once

#include "net/cors.h"
#include "net/websocket_connection.h"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

class AppController;

// The control event channel (/ws/control): pushes state changes, captions, previews,
// errors and credit warnings to the desktop front end. It only speaks; what a client sends
// is read and discarded, and a binary frame ends the connection.
//
// Threads: connections are registered and removed on the API loop; broadcasts come from
// any thread, encode once and post one fan-out task onto the loop, so every client gets
// one thread's messages in the order of its broadcasts and the caller never waits.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
public:
    using Json = nlohmann::ordered_json;

    explicit ControlChannel(AppController& controller);

    // The start-up hook: records the API loop. Broadcasts before it are dropped.
    void set_event_loop(const boost::asio::any_io_executor& loop);

    // One control message to every client; from any thread.
    void _broadcast_control(const Json& message);

    // Puts the channel's functions in the controller's slots; the state slot keeps
    // calling the function it held before (the launcher's event printer).
    void _wire_controller_callbacks();

    // The /ws/control route. An Origin header that is present and not on the allow-list is
    // refused with 403 before the handshake, so no web page can read captions or state.
    net::WebSocketRoute websocket_route(const net::CorsPolicy& cors);

    std::size_t connection_count() const;

private:
    void websocket_control(const net::ConnectionPtr& connection);
    void remove(const net::ConnectionPtr& connection);

    AppController& controller_;
    mutable std::mutex mutex_;  // guards connections_ and loop_
    std::vector<net::ConnectionPtr> control_connections_;
    std::optional<boost::asio::any_io_executor> loop_;
};

}  // namespace qm
