#include "display/caption_message.h"

#include <nlohmann/json.hpp>

namespace qm {

CaptionFrame encode_caption(std::string_view text, std::string_view user_name, bool is_preview,
                            const std::optional<std::string>& timestamp) {
    nlohmann::ordered_json message;
    message["text"] = text;
    message["user_name"] = user_name;
    if (is_preview) message["is_preview"] = true;
    if (timestamp) message["timestamp"] = *timestamp;
    // Broken UTF-8 from a recogniser must not lose the caption: replace, don't throw.
    return net::TextFrame::make(message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qm
