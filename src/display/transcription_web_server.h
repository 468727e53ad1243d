#pragma once

#include "core/language_tag.h"
#include "core/transcription_result.h"
#include "display/caption_message.h"
#include "display/display_settings_store.h"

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
    // On the display loop: a caption in a translation language ("pt-BR"), to that
    // language's feed only ("/ws?lang=pt-BR", matched without regard to case), with a
    // history of its own.
    void broadcast_translation(std::string_view lang, std::string_view text, std::string_view user_name,
                               bool is_preview, std::optional<Clock::time_point> timestamp = std::nullopt);
    // On the display loop: open feed connections and the caption history, oldest first.
    std::size_t connection_count() const;
    std::vector<CaptionFrame> transcriptions() const;
    std::vector<CaptionFrame> translations(std::string_view lang) const;

    // The page for `base_path` ("" on the display port), or the page of a translation.
    // Throws on a bad background colour.
    std::string _get_html(std::string_view base_path = "",
                          const std::optional<LanguageTag>& lang = std::nullopt) const;

    const std::shared_ptr<const net::Application>& app() const { return app_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // Display settings: replaced whole by the settings update on a worker thread while the
    // loops read them (the page at its next load, show_timestamps at the next broadcast).
    // When the page they build changes, every open page is told to load itself anew
    // (the feed's {"type": "reload"}), so a new look reaches a browser source at once.
    DisplaySettings display_settings() const { return settings_->snapshot(); }
    void set_display_settings(DisplaySettings settings);

private:
    CaptionFrame encode(std::string_view text, std::string_view user_name, bool is_preview,
                        std::optional<Clock::time_point> timestamp) const;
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
