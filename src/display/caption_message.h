#pragma once

#include "net/websocket_frame.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// One caption message of the feed, encoded once as a WebSocket frame and shared by every
// connection that sends it and by the history.
using CaptionFrame = net::SharedTextFrame;

// The JSON object {text, user_name[, is_preview: true][, timestamp]}, members in that
// order. A final carries no is_preview member at all; `timestamp` only when given.
CaptionFrame encode_caption(std::string_view text, std::string_view user_name, bool is_preview,
                            const std::optional<std::string>& timestamp);

}  // namespace qm
