#pragma once

#include "client/models.h"
#include "server/caption_message.h"
#include "server/display_settings.h"
#include "server/display_settings_store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qm {

namespace net {
class Application;
class HttpServer;
}  // namespace net
class CaptionFeed;

// The caption display server: the page, the font files and the caption feed, served on
// the display loop that WebServerThread runs. Construction does no network work; the
// application (`app`) can also be mounted elsewhere (the control API's /obs), where the
// page links to the mount's own feed and fonts and the feed is handed over to this
// server's loop. Like the control API, it refuses a Host that does not name this machine,
// and its feed refuses upgrades from other web pages (see make_display_app).
class TranscriptionWebServer {
public:
    TranscriptionWebServer(std::string host = "127.0.0.1", int port = 8080,
                           DisplaySettings settings = {});
    ~TranscriptionWebServer();
    TranscriptionWebServer(const TranscriptionWebServer&) = delete;
    TranscriptionWebServer& operator=(const TranscriptionWebServer&) = delete;

    // On the display loop's thread: listens on host and port and starts serving; the loop's
    // run then serves until it is stopped. Throws std::system_error (the system's text,
    // "Address already in use" for a taken port) when it cannot listen.
    void start(boost::asio::io_context& loop);
    // On the display loop's thread after the loop has ended: closes the listener and drops
    // the connections while their loop still exists.
    void release();
    // The port listened on (useful with port 0), 0 before start.
    int bound_port() const;

    // On the display loop. `timestamp` defaults to now.
    void broadcast_transcription(std::string_view text, std::string_view user_name = "",
                                 std::optional<Clock::time_point> timestamp = std::nullopt);
    void broadcast_preview(std::string_view text, std::string_view user_name = "",
                           std::optional<Clock::time_point> timestamp = std::nullopt);
    // On the display loop: open feed connections and the caption history, oldest first.
    std::size_t connection_count() const;
    std::vector<CaptionFrame> transcriptions() const;

    // The page for `base_path` ("" on the display port). Throws on a bad background colour.
    std::string _get_html(std::string_view base_path = "") const;

    const std::shared_ptr<const net::Application>& app() const { return app_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // Display settings: written by the settings update on a worker thread while the loops
    // read them; each is replaced whole.
    bool show_timestamps() const { return settings_->get(&DisplaySettings::show_timestamps); }
    std::int64_t fade_after_seconds() const { return settings_->get(&DisplaySettings::fade_after_seconds); }
    std::int64_t max_lines() const { return settings_->get(&DisplaySettings::max_lines); }
    std::string font_family() const { return settings_->get(&DisplaySettings::font_family); }
    double font_size() const { return settings_->get(&DisplaySettings::font_size); }
    std::optional<std::filesystem::path> fonts_dir() const { return settings_->get(&DisplaySettings::fonts_dir); }
    std::string font_source() const { return settings_->get(&DisplaySettings::font_source); }
    std::string websafe_font() const { return settings_->get(&DisplaySettings::websafe_font); }
    std::string google_font() const { return settings_->get(&DisplaySettings::google_font); }
    std::string user_color() const { return settings_->get(&DisplaySettings::user_color); }
    std::string text_color() const { return settings_->get(&DisplaySettings::text_color); }
    std::string background_color() const { return settings_->get(&DisplaySettings::background_color); }
    DisplaySettings display_settings() const { return settings_->snapshot(); }

    void set_show_timestamps(bool v) { settings_->set(&DisplaySettings::show_timestamps, v); }
    void set_fade_after_seconds(std::int64_t v) { settings_->set(&DisplaySettings::fade_after_seconds, v); }
    void set_max_lines(std::int64_t v) { settings_->set(&DisplaySettings::max_lines, v); }
    void set_font_family(std::string v) { settings_->set(&DisplaySettings::font_family, std::move(v)); }
    void set_font_size(double v) { settings_->set(&DisplaySettings::font_size, v); }
    void set_font_source(std::string v) { settings_->set(&DisplaySettings::font_source, std::move(v)); }
    void set_websafe_font(std::string v) { settings_->set(&DisplaySettings::websafe_font, std::move(v)); }
    void set_google_font(std::string v) { settings_->set(&DisplaySettings::google_font, std::move(v)); }
    void set_user_color(std::string v) { settings_->set(&DisplaySettings::user_color, std::move(v)); }
    void set_text_color(std::string v) { settings_->set(&DisplaySettings::text_color, std::move(v)); }
    void set_background_color(std::string v) { settings_->set(&DisplaySettings::background_color, std::move(v)); }

private:
    void broadcast(std::string_view text, std::string_view user_name, bool is_preview,
                   std::optional<Clock::time_point> timestamp);

    std::string host_;
    int port_;
    std::shared_ptr<DisplaySettingsStore> settings_;
    std::shared_ptr<CaptionFeed> feed_;
    std::shared_ptr<const net::Application> app_;
    std::unique_ptr<net::HttpServer> server_;  // display thread only
    int bound_port_ = 0;                       // display thread only
};

}  // namespace qm
