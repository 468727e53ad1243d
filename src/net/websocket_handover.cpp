/*
 * Starts a WebSocket session on the loop its route asks for. If that is the socket's own loop, the
 * session is built directly; otherwise the descriptor is detached, posted to the target loop and
 * wrapped in a new socket there. ReleasedSocket owns the descriptor in between, so it is closed
 * even if the posted handler is destroyed unrun.
 */
#include "net/websocket_handover.h"

#include "net/error_log.h"
#include "net/websocket_session.h"

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace qm::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A released socket in transit between loops; closed if the target never takes it.
struct ReleasedSocket {
    int fd = -1;
    tcp protocol = tcp::v4();
    ReleasedSocket(int handle, tcp proto) : fd(handle), protocol(proto) {}
    ReleasedSocket(const ReleasedSocket&) = delete;
    ReleasedSocket& operator=(const ReleasedSocket&) = delete;
    ~ReleasedSocket() {
        if (fd >= 0) ::close(fd);
    }
    // -1 marks the descriptor as handed on, so the destructor leaves it alone.
    int take() { return std::exchange(fd, -1); }
};

}  // namespace

void hand_over_websocket(tcp::socket socket, http::request<http::string_body> upgrade,
                         std::shared_ptr<const WebSocketRoute> route, Request request) {
    asio::any_io_executor target;
    if (route->target) target = route->target();
    if (!target || target == socket.get_executor()) {
        std::make_shared<WebSocketSession>(std::move(socket), std::move(route), std::move(request))
            ->start(std::move(upgrade));
        return;
    }
    boost::system::error_code ec;
    // Read before release(), which leaves the socket without a handle to ask; assign() needs it on
    // the other side.
    const tcp protocol = socket.local_endpoint(ec).protocol();
    if (ec) return;  // the peer has gone already
    auto released = std::make_shared<ReleasedSocket>(socket.release(ec), protocol);
    if (ec) {
        log_error("websocket hand-over", ec);
        return;
    }
    asio::post(target, [target, released, upgrade = std::move(upgrade), route = std::move(route),
                        request = std::move(request)]() mutable {
        boost::system::error_code ec;
        tcp::socket moved(target);
        // From here the holder no longer closes the descriptor: either moved owns it or the error
        // branch closes it.
        const int fd = released->take();
        moved.assign(released->protocol, fd, ec);
        if (ec) {
            ::close(fd);
            log_error("websocket hand-over", ec);
            return;
        }
        std::make_shared<WebSocketSession>(std::move(moved), std::move(route), std::move(request))
            ->start(std::move(upgrade));
    });
}

}  // namespace qm::net
