/*
 * Links WebSocket connections to the caption hub. The handlers built by route() check a request,
 * name the executor and pass opening and closing on to the feed, which keeps one wrapper per
 * connection id so that close() can find what the hub was given. A mutex guards the loop, but not
 * by_id_, so open(), close() and clear() must not overlap.
 */
#include "server/caption_feed.h"

#include "net/response.h"

namespace qm {

// Queues frames on the network connection, whose own bounded queue keeps them in order
// and drops a peer that falls too far behind.
class CaptionFeed::Connection : public CaptionConnection {
public:
    explicit Connection(net::ConnectionPtr connection) : connection_(std::move(connection)) {}
    bool send(CaptionFrame frame) override {
        // True means the frame was handed over for sending, not that the peer has it.
        if (!connection_->is_open()) return false;
        connection_->send(std::move(frame));
        return true;
    }

private:
    net::ConnectionPtr connection_;
};

void CaptionFeed::set_loop(boost::asio::any_io_executor loop) {
    std::lock_guard lock(loop_mutex_);
    loop_ = std::move(loop);
}

boost::asio::any_io_executor CaptionFeed::loop() const {
    std::lock_guard lock(loop_mutex_);
    return loop_;
}

net::WebSocketRoute CaptionFeed::route(std::string path, net::OriginGuard origins) {
    net::WebSocketRoute route;
    route.path = std::move(path);
    route.name = "websocket_endpoint";
    // The handlers hold the feed weakly, so a route does not keep it alive; once it is gone,
    // requests that pass the origin check get 503.
    const std::weak_ptr<CaptionFeed> weak = weak_from_this();
    route.check = [weak, origins = std::move(origins)](
                      const net::Request& request) -> std::optional<net::Response> {
        if (auto refused = origins.check(request)) return refused;
        const auto feed = weak.lock();
        // An empty executor, as before set_loop(), counts as not running.
        if (!feed || !feed->loop()) return net::text_response("Caption feed not running", 503);
        return std::nullopt;
    };
    route.target = [weak]() -> boost::asio::any_io_executor {
        const auto feed = weak.lock();
        return feed ? feed->loop() : boost::asio::any_io_executor{};
    };
    route.on_open = [weak](const net::ConnectionPtr& connection) {
        if (const auto feed = weak.lock()) feed->open(connection);
    };
    // Text frames (the page's "ping") are read and ignored; anything else ends the
    // connection, as a failed read does.
    route.on_message = [weak](const net::ConnectionPtr& connection, std::string_view, bool binary) {
        if (!binary) return;
        // The feed forgets the connection before it is closed, so no later caption is sent to it.
        if (const auto feed = weak.lock()) feed->close(connection);
        connection->close();
    };
    route.on_close = [weak](const net::ConnectionPtr& connection) {
        if (const auto feed = weak.lock()) feed->close(connection);
    };
    return route;
}

void CaptionFeed::open(const net::ConnectionPtr& connection) {
    auto wrapped = std::make_shared<Connection>(connection);
    by_id_[connection->id()] = wrapped;
    hub_.join(wrapped);
}

void CaptionFeed::close(const net::ConnectionPtr& connection) {
    const auto it = by_id_.find(connection->id());
    // A connection can arrive here twice, from a binary frame and then from on_close, or after
    // clear(); the later call finds no entry and does nothing.
    if (it == by_id_.end()) return;
    // The hub comes first, because erasing the entry may destroy the wrapper whose address it is
    // given.
    hub_.leave(it->second.get());
    by_id_.erase(it);
}

void CaptionFeed::clear() {
    hub_.clear_connections();
    by_id_.clear();
}

}  // namespace qm
