#pragma once

#include "core/display_settings.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Construction parameters of the relay client (setting names in comments).
struct ServerSyncOptions {
    std::string url;                                  // server_sync.url
    std::string room;                                 // server_sync.room
    std::string passphrase;                           // server_sync.passphrase (a credential)
    std::string user_name;                            // user.name
    std::optional<std::filesystem::path> fonts_dir;
    std::string font_source = "None";
    std::optional<std::string> websafe_font;
    std::optional<std::string> google_font;
    std::optional<std::string> custom_font_file;
    std::string user_color = DisplaySettings().user_color;
    std::string text_color = DisplaySettings().text_color;
    std::string background_color = DisplaySettings().background_color;
};

// One caption waiting for the relay server.
struct RelayItem {
    std::string text;
    std::string timestamp;  // clock stamp
    bool is_preview = false;
    std::chrono::steady_clock::time_point queue_time;
};

// The font announced with every post; family and type always travel together.
struct RelayFont {
    std::string family;
    std::string type;  // "websafe", "google" or "custom"
};

}  // namespace qm
