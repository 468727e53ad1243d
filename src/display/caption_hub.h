#pragma once

#include "display/caption_connection.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace qm {

// The feed's shared state: the open connections in the order of acceptance and the history
// of finals. Owned by the display loop and touched only there, so it holds no lock.
class CaptionHub {
public:
    static constexpr std::size_t kHistoryLimit = 100;
    static constexpr std::size_t kReplayCount = 20;

    // Appends to the history (dropping the oldest past the limit), then sends to everyone.
    void broadcast_final(const CaptionFrame& frame);
    // Sends to everyone; previews are never kept.
    void broadcast_preview(const CaptionFrame& frame);

    // Lists the connection first, so no caption broadcast after this call can miss it, then
    // replays the last kReplayCount finals, oldest first.
    void join(const std::shared_ptr<CaptionConnection>& connection);
    // Removes the connection; does nothing when it is no longer listed.
    void leave(const CaptionConnection* connection);
    // Forgets every connection (the loop is going away).
    void clear_connections();

    std::size_t connection_count() const { return connections_.size(); }
    std::vector<CaptionFrame> history() const { return {history_.begin(), history_.end()}; }
    bool has_history() const { return !history_.empty(); }

private:
    void send_to_all(const CaptionFrame& frame);

    std::vector<std::shared_ptr<CaptionConnection>> connections_;
    std::deque<CaptionFrame> history_;
};

}  // namespace qm
