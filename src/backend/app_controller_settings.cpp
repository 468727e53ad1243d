#include "backend/app_controller.h"

// Placeholder until the live settings application lands.
namespace qm {
std::pair<bool, std::string> AppController::apply_settings(const Json&) {
    return {false, "Settings applied successfully."};
}
}  // namespace qm
