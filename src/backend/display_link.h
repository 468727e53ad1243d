#pragma once

#include <memory>

namespace qm {

class Config;
class TranscriptionWebServer;
namespace net {
class Application;
}

// What the control API and the settings update need from the caption display server.
//
// HOOK: display_link.cpp holds placeholders until the display server (server/web_display.h)
// is merged; then display_application returns `server.app()` and
// refresh_display_settings assigns the eleven display attributes from the settings.

// The display's HTTP application, for the /obs mount; null while none is available.
std::shared_ptr<const net::Application> display_application(const TranscriptionWebServer& server);

// Sets the running display server's attributes from the current settings (the page reads
// them at its next load, show_timestamps at the next broadcast).
void refresh_display_settings(TranscriptionWebServer& server, const Config& config);

}  // namespace qm
