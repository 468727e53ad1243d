/*
 * Serves captions over WebSocket connections, sorting each into the hub of the originals or of one
 * translation. A request passes the route's check, its connection then opens on the feed's loop,
 * and by_id_ remembers which hub it joined, so that closing can find that hub again. The route's
 * callbacks lock the feed anew for each call, since the route may outlive it. set_loop has to come
 * first, because the check refuses upgrades while there is no loop.
 */
#include "display/caption_feed.h"

#include "display/language_query.h"
#include "net/response.h"

namespace qm {

// Queues frames on the network connection, whose own bounded queue keeps them in order
// and drops a peer that falls too far behind.
class CaptionFeed::Connection : public CaptionConnection {
public:
    explicit Connection(net::ConnectionPtr connection) : connection_(std::move(connection)) {}
    bool send(CaptionFrame frame) override {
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
    const std::weak_ptr<CaptionFeed> weak = weak_from_this();
    route.check = [weak, origins = std::move(origins)](
                      const net::Request& request) -> std::optional<net::Response> {
        // The origin is judged first, so a refused page gets the same answer whatever its language
        // or the feed's state.
        if (auto refused = origins.check(request)) return refused;
        if (language_query(request.query).malformed())
            return net::text_response("Invalid lang: use a language code such as es or pt-BR", 400);
        const auto feed = weak.lock();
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
        // The feed forgets the connection before it is closed; an on_close that follows finds no
        // entry in by_id_ and does nothing.
        if (!binary) return;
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
    // The route's check has already refused a malformed language, so no tag here means the page
    // wants the original captions.
    const auto lang = language_query(connection->request().query);
    const std::string key = lang.tag ? lang.tag->key() : std::string();
    // Recorded before the join, which may drop the connection again when a replayed frame cannot
    // be queued. The entry then stays until the connection closes, and leave finds nothing to
    // remove.
    by_id_[connection->id()] = Joined{wrapped, key};
    (key.empty() ? hub_ : language_hubs_[key]).join(wrapped);
}

void CaptionFeed::close(const net::ConnectionPtr& connection) {
    const auto it = by_id_.find(connection->id());
    if (it == by_id_.end()) return;
    // Moved out before the erase destroys the entry; this also keeps the wrapper alive while its
    // address is looked up in the hub.
    const Joined joined = std::move(it->second);
    by_id_.erase(it);
    if (joined.language.empty()) {
        hub_.leave(joined.connection.get());
        return;
    }
    const auto hub = language_hubs_.find(joined.language);
    // The hub may be gone already: once a failed send has dropped this connection from it, the
    // closing of another one can find the hub empty and erase it.
    if (hub == language_hubs_.end()) return;
    hub->second.leave(joined.connection.get());
    // A hub that neither serves anyone nor holds captions is not kept.
    if (hub->second.connection_count() == 0 && !hub->second.has_history()) language_hubs_.erase(hub);
}

// Unlike language_hub, this makes no hub for an unknown key but returns null. The pointer holds
// until close erases that hub.
const CaptionHub* CaptionFeed::find_language_hub(const std::string& key) const {
    const auto it = language_hubs_.find(key);
    return it == language_hubs_.end() ? nullptr : &it->second;
}

void CaptionFeed::broadcast_notice(const CaptionFrame& frame) {
    hub_.broadcast_notice(frame);
    for (auto& [key, hub] : language_hubs_) hub.broadcast_notice(frame);
}

std::size_t CaptionFeed::connection_count() const {
    std::size_t count = hub_.connection_count();
    for (const auto& [key, hub] : language_hubs_) count += hub.connection_count();
    return count;
}

// The hubs and their histories stay; only the connections are forgotten. With by_id_ empty, a
// close that arrives later returns at once.
void CaptionFeed::clear() {
    hub_.clear_connections();
    for (auto& [key, hub] : language_hubs_) hub.clear_connections();
    by_id_.clear();
}

}  // namespace qm
