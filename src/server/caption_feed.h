#pragma once

#include "net/origin_guard.h"
#include "net/websocket_connection.h"
#include "server/caption_hub.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qm {

// The caption feed: the `/ws` route and the hub behind it. Every connection is served on
// the display loop, also one accepted on another server's port (the control API's /obs
// mount hands it over), so the hub stays owned by that one loop.
class CaptionFeed : public std::enable_shared_from_this<CaptionFeed> {
public:
    // Set once the display loop exists; connections arriving before are refused.
    void set_loop(boost::asio::any_io_executor loop);
    boost::asio::any_io_executor loop() const;

    // The WebSocket route at `path`; holds the feed weakly. An upgrade that `origins`
    // refuses is answered 403 before the handshake, on whichever port it arrives.
    net::WebSocketRoute route(std::string path, net::OriginGuard origins);

    // On the display loop only.
    CaptionHub& hub() { return hub_; }
    void clear();

private:
    class Connection;
    void open(const net::ConnectionPtr& connection);
    void close(const net::ConnectionPtr& connection);

    mutable std::mutex loop_mutex_;  // the loop is read from the control API's loop
    boost::asio::any_io_executor loop_;

    // Display loop only.
    CaptionHub hub_;
    std::unordered_map<std::uint64_t, std::shared_ptr<CaptionConnection>> by_id_;
};

}  // namespace qm
