#include "backend/app_controller.h"
#include "client/console.h"

// Placeholder until the relay client lands.
namespace qm {
void AppController::_start_server_sync() {
    console::print_line("Server sync enabled but no URL configured");
}
}  // namespace qm
