#include "backend/display_link.h"

#include "settings/config.h"
#include "display/transcription_web_server.h"

namespace qm {

std::shared_ptr<const net::Application> display_application(const TranscriptionWebServer& server) {
    return server.app();
}

DisplaySettings display_settings_from(const Config& config) {
    DisplaySettings s;
    s.show_timestamps = truthy(config.get("display.show_timestamps", true));
    s.fade_after_seconds = config.get_int("display.fade_after_seconds", 10);
    s.max_lines = config.get_int("display.max_lines", 50);
    s.font_family = config.get_string("display.font_family", "Arial");
    s.font_size = config.get_double("display.font_size", 16);
    s.fonts_dir = config.fonts_dir();
    s.font_source = config.get_string("display.font_source", "System Font");
    s.websafe_font = config.get_string("display.websafe_font", "Arial");
    s.google_font = config.get_string("display.google_font", "Roboto");
    s.user_color = config.get_string("display.user_color", "#4CAF50");
    s.text_color = config.get_string("display.text_color", "#FFFFFF");
    s.background_color = config.get_string("display.background_color", "#000000B3");
    return s;
}

void refresh_display_settings(TranscriptionWebServer& server, const Config& config) {
    // Host, port and fonts directory stay as the server was built with.
    const DisplaySettings s = display_settings_from(config);
    server.set_show_timestamps(s.show_timestamps);
    server.set_fade_after_seconds(s.fade_after_seconds);
    server.set_max_lines(s.max_lines);
    server.set_font_family(s.font_family);
    server.set_font_size(s.font_size);
    server.set_font_source(s.font_source);
    server.set_websafe_font(s.websafe_font);
    server.set_google_font(s.google_font);
    server.set_user_color(s.user_color);
    server.set_text_color(s.text_color);
    server.set_background_color(s.background_color);
}

}  // namespace qm
