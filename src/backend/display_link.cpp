#include "backend/display_link.h"

// HOOK: placeholders until server/web_display.h is merged (see display_link.h).
namespace qm {

std::shared_ptr<const net::Application> display_application(const TranscriptionWebServer&) {
    return nullptr;
}

void refresh_display_settings(TranscriptionWebServer&, const Config&) {}

}  // namespace qm
