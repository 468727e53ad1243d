#include "backend/app_controller.h"

// Placeholder until the update checker lands.
namespace qm {
AppController::Json AppController::check_for_updates() {
    return Json{{"available", false}, {"error", "Update checking not configured"}};
}
void AppController::skip_version(const std::string&) {}
}  // namespace qm
