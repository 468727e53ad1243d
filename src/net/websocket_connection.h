#pragma once

#include "net/http_message.h"
#include "net/websocket_frame.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qm::net {

// One accepted WebSocket, as route handlers see it (no socket, no Beast).
//
// The connection lives on one loop (its executor). Outgoing text frames go through an
// ordered queue with one write in flight; a connection whose queue grows past its bounds
// (frame count or queued bytes: it fell too far behind) is dropped. Every member is safe to call from any thread:
// calls made off the connection's loop are posted onto it, so frames sent by one thread
// leave in the order of the calls.
class WebSocketConnection {
public:
    using SendDone = std::function<void(bool sent)>;

    virtual ~WebSocketConnection() = default;

    // Queues one text frame. `done`, when given, runs on the connection's loop once the
    // frame was written (true) or could not be (false: closed, broken, dropped).
    virtual void send(std::shared_ptr<const std::string> text, SendDone done = {}) = 0;
    void send(std::string text, SendDone done = {}) {
        send(std::make_shared<const std::string>(std::move(text)), std::move(done));
    }
    // Queues a frame encoded once for many connections: its bytes are written as they are.
    virtual void send(SharedTextFrame frame, SendDone done = {}) {
        send(std::make_shared<const std::string>(frame->payload()), std::move(done));
    }

    // Starts a normal close after the queued frames; on_close of the route follows.
    virtual void close() = 0;

    // False once reading or writing has failed or a close has begun.
    virtual bool is_open() const = 0;

    // The opening HTTP request (path inside the application, headers, root_path).
    virtual const Request& request() const = 0;

    // The loop the connection lives on.
    virtual boost::asio::any_io_executor executor() const = 0;

    // A number unique within the process, for logs and lookups.
    virtual std::uint64_t id() const = 0;
};

using ConnectionPtr = std::shared_ptr<WebSocketConnection>;

// A WebSocket route. Every callback is optional.
//
// Cross-loop hand-over: `target`, when set, names the loop on which the connection must
// live. When it differs from the loop that accepted the upgrade request, the accepting loop
// releases the socket's native handle and posts it, with the request, onto the target loop,
// where the handshake, the callbacks and every later read and write take place. An
// application served on its own loop and also mounted on another server's port therefore
// keeps one connection list, touched only on its own loop. When the target loop no longer
// runs the posted hand-over, the socket is closed when the hand-over is destroyed.
struct WebSocketRoute {
    std::string path;  // "/ws" ({name} segments allowed as for HTTP routes)
    std::string name;  // operation name, e.g. "websocket_control"

    // Before the handshake, on the accepting loop: nullopt accepts; a Response refuses the
    // upgrade with that answer (for example a 403 for an Origin that is not allowed).
    std::function<std::optional<Response>(const Request&)> check;

    // The loop to serve the connection on; unset or an empty executor: the accepting loop.
    std::function<boost::asio::any_io_executor()> target;

    // On the connection's loop, right after the handshake, before any frame is read.
    // Frames sent from here are the first the peer receives.
    std::function<void(const ConnectionPtr&)> on_open;
    // Each received frame, on the connection's loop. `binary` is true for binary frames.
    std::function<void(const ConnectionPtr&, std::string_view data, bool binary)> on_message;
    // Once, on the connection's loop, when reading ends (peer closed, broken, dropped,
    // closed by us). Not called when the handshake fails.
    std::function<void(const ConnectionPtr&)> on_close;
};

}  // namespace qm::net
