#pragma once

#include "net/origin_guard.h"
#include "net/websocket_connection.h"
#include "display/caption_hub.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

// The caption feed: the `/ws` route and the hubs behind it: one of the original captions,
// and one per translation language ("/ws?lang=es"), made when a page or a translation
// first needs it. Every connection is served on the display loop, also one accepted on
// another server's port (the control API's /obs mount hands it over), so the hubs stay
// owned by that one loop.
class CaptionFeed : public std::enable_shared_from_this<CaptionFeed> {
public:
    // Set once the display loop exists; connections arriving before are refused.
    void set_loop(boost::asio::any_io_executor loop);
    boost::asio::any_io_executor loop() const;

    // The WebSocket route at `path`; holds the feed weakly. An upgrade that `origins`
    // refuses is answered 403 before the handshake, on whichever port it arrives.
    net::WebSocketRoute route(std::string path, net::OriginGuard origins);

    // On the display loop only. A language hub by the language's key (lower case).
    CaptionHub& hub() { return hub_; }
    CaptionHub& language_hub(const std::string& key) { return language_hubs_[key]; }
    const CaptionHub* find_language_hub(const std::string& key) const;
    // Sends a frame that is no caption to every connection of every hub.
    void broadcast_notice(const CaptionFrame& frame);
    // Connections of every hub.
    std::size_t connection_count() const;
    void clear();

private:
    class Connection;
    void open(const net::ConnectionPtr& connection);
    void close(const net::ConnectionPtr& connection);

    mutable std::mutex loop_mutex_;  // the loop is read from the control API's loop
    boost::asio::any_io_executor loop_;

    struct Joined {
        std::shared_ptr<CaptionConnection> connection;
        std::string language;  // the key of its language hub; empty: the original captions
    };

    // Display loop only.
    CaptionHub hub_;
    std::map<std::string, CaptionHub> language_hubs_;
    std::unordered_map<std::uint64_t, Joined> by_id_;
};

}  // namespace qm
