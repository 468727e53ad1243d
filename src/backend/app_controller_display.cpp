#include "backend/app_controller.h"
#include "client/console.h"

// Placeholder until the display server lands.
namespace qm {
void AppController::_start_web_server() {
    console::print_line("WARNING: Could not start web server on any port");
}
void AppController::post_display_broadcast(const TranscriptionResult&) {}
bool AppController::display_running() const { return false; }
void AppController::stop_display() {}
}  // namespace qm
