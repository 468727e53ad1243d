#pragma once

#include "display/caption_connection.h"

#include <chrono>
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
    // A message for the pages that is no caption (a reload notice): sent, never kept.
    void broadcast_notice(const CaptionFrame& frame) { send_to_all(frame); }

    // Lists the connection first, so no caption broadcast after this call can miss it, then
    // replays the last kReplayCount finals, oldest first, each with a last member
    // "age_ms": how long ago it was broadcast, so a page fades it in its own time.
    void join(const std::shared_ptr<CaptionConnection>& connection);
    // Removes the connection; does nothing when it is no longer listed.
    void leave(const CaptionConnection* connection);
    // Forgets every connection (the loop is going away).
    void clear_connections();

    std::size_t connection_count() const { return connections_.size(); }
    std::vector<CaptionFrame> history() const;
    bool has_history() const { return !history_.empty(); }

private:
    void send_to_all(const CaptionFrame& frame);

    std::vector<std::shared_ptr<CaptionConnection>> connections_;
    struct Kept {
        CaptionFrame frame;
        std::chrono::steady_clock::time_point sent;
    };
    std::deque<Kept> history_;
};

}  // namespace qm
