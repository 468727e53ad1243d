#pragma once

#include "client/models.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Construction parameters of the relay client (setting names in comments).
struct ServerSyncOptions {
    std::string url;                                  // server_sync.url
    std::string room;                                 // server_sync.room
    std::string passphrase;                           // server_sync.passphrase
    std::string user_name;                            // user.name
    std::optional<std::filesystem::path> fonts_dir;
    std::string font_source = "None";
    std::optional<std::string> websafe_font;
    std::optional<std::string> google_font;
    std::optional<std::string> custom_font_file;
    std::string user_color = "#4CAF50";
    std::string text_color = "#FFFFFF";
    std::string background_color = "#000000B3";
};

// Posts every caption to a multi-user relay server. (Interface; the relay issue builds it.)
class ServerSyncClient {
public:
    explicit ServerSyncClient(ServerSyncOptions options);
    ~ServerSyncClient();

    void start();
    void stop();
    void send_transcription(const std::string& text,
                            std::optional<Clock::time_point> timestamp = std::nullopt,
                            bool is_preview = false);
    void send_preview(const std::string& text,
                      std::optional<Clock::time_point> timestamp = std::nullopt);

private:
    ServerSyncOptions options_;
};

}  // namespace qm
