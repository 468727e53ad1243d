#pragma once

#include "core/display_settings.h"

#include <memory>

namespace qm {

class Config;
class TranscriptionWebServer;
namespace net {
class Application;
}

// What the control API and the settings update need from the caption display server.

// The display's HTTP application, for the /obs mount; null while none is available.
std::shared_ptr<const net::Application> display_application(const TranscriptionWebServer& server);

// Sets the running display server's attributes from the current settings (the page reads
// them at its next load, show_timestamps at the next broadcast).
void refresh_display_settings(TranscriptionWebServer& server, const Config& config);

// The display parameters as the settings hold them, with the fonts directory of the store.
DisplaySettings display_settings_from(const Config& config);

}  // namespace qm
