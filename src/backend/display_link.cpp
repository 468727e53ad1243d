#include "backend/display_link.h"

#include "settings/config.h"
#include "display/transcription_web_server.h"
#include "translation/translation_settings.h"

namespace qm {

std::shared_ptr<const net::Application> display_application(const TranscriptionWebServer& server) {
    return server.app();
}

DisplaySettings display_settings_from(const Config& config) {
    const DisplaySettings defaults;  // the one source of the display defaults
    DisplaySettings s;
    s.show_timestamps = truthy(config.get("display.show_timestamps", defaults.show_timestamps));
    s.fade_after_seconds = config.get_int("display.fade_after_seconds", defaults.fade_after_seconds);
    s.max_lines = config.get_int("display.max_lines", defaults.max_lines);
    s.font_family = config.get_string("display.font_family", defaults.font_family);
    s.font_size = config.get_double("display.font_size", defaults.font_size);
    s.fonts_dir = config.fonts_dir();
    s.font_source = config.get_string("display.font_source", defaults.font_source);
    s.websafe_font = config.get_string("display.websafe_font", defaults.websafe_font);
    s.google_font = config.get_string("display.google_font", defaults.google_font);
    s.user_color = config.get_string("display.user_color", defaults.user_color);
    s.text_color = config.get_string("display.text_color", defaults.text_color);
    s.background_color = config.get_string("display.background_color", defaults.background_color);
    const auto translation = translation::read_settings(config);
    s.translation_languages.emplace();
    if (translation.enabled()) {
        for (const auto& target : translation.targets) s.translation_languages->push_back(target.key());
    }
    return s;
}

void refresh_display_settings(TranscriptionWebServer& server, const Config& config) {
    // Host, port and fonts directory stay as the server was built with.
    DisplaySettings s = display_settings_from(config);
    // The reading above took the directory from the store. Without putting the server's own value
    // back, a refresh would change a directory that is meant to stay fixed.
    s.fonts_dir = server.display_settings().fonts_dir;
    server.set_display_settings(std::move(s));
}

}  // namespace qm
