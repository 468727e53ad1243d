/*
 * Sends caption frames to a list of connections and keeps the latest finals for those that join
 * later. Finals enter the history and then, like previews, go through send_to_all; join replays
 * the end of the history to the newcomer alone. A connection that refuses a frame leaves the list
 * on either path.
 */
#include "display/caption_hub.h"

#include <algorithm>
#include <string>

namespace qm {
namespace {

// The frame's JSON object with "age_ms" added as its last member.
CaptionFrame with_age(const CaptionFrame& frame, std::chrono::steady_clock::duration age) {
    const std::string_view payload = frame->payload();
    if (payload.empty() || payload.back() != '}') return frame;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    // The closing brace is cut off and put back after the new member: {"text":"hi"} broadcast 1500
    // ms ago becomes {"text":"hi","age_ms":1500}. The kept frame is untouched, so each join gets a
    // fresh age.
    std::string text(payload.substr(0, payload.size() - 1));
    text += ",\"age_ms\":" + std::to_string(ms < 0 ? 0 : ms) + "}";
    return net::TextFrame::make(text);
}

}  // namespace

void CaptionHub::broadcast_final(const CaptionFrame& frame) {
    history_.push_back({frame, std::chrono::steady_clock::now()});
    if (history_.size() > kHistoryLimit) history_.pop_front();
    send_to_all(frame);
}

void CaptionHub::broadcast_preview(const CaptionFrame& frame) { send_to_all(frame); }

void CaptionHub::send_to_all(const CaptionFrame& frame) {
    // A connection that refuses the frame is dropped after the pass, as a failed send;
    // the others are not held up by it.
    std::vector<CaptionConnection*> failed;
    for (const auto& connection : connections_) {
        if (!connection->send(frame)) failed.push_back(connection.get());
    }
    // leave erases from connections_, which would invalidate the iterators of the loop above. The
    // raw pointers are still good here, as the list owns each connection until its own turn.
    for (auto* connection : failed) leave(connection);
}

void CaptionHub::join(const std::shared_ptr<CaptionConnection>& connection) {
    if (std::find(connections_.begin(), connections_.end(), connection) == connections_.end()) {
        connections_.push_back(connection);
    }
    // With 35 finals kept, skip is 15 and the last 20 are sent; with 12 it is 0 and all are sent.
    const std::size_t skip = history_.size() > kReplayCount ? history_.size() - kReplayCount : 0;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = history_.begin() + static_cast<std::ptrdiff_t>(skip); it != history_.end(); ++it) {
        if (!connection->send(with_age(it->frame, now - it->sent))) {
            leave(connection.get());
            return;
        }
    }
}

void CaptionHub::leave(const CaptionConnection* connection) {
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [&](const auto& c) { return c.get() == connection; });
    if (it != connections_.end()) connections_.erase(it);
}

std::vector<CaptionFrame> CaptionHub::history() const {
    std::vector<CaptionFrame> frames;
    frames.reserve(history_.size());
    for (const auto& kept : history_) frames.push_back(kept.frame);
    return frames;
}

void CaptionHub::clear_connections() { connections_.clear(); }

}  // namespace qm
