#include "backend/app_controller.h"

// Placeholder until device discovery lands.
namespace qm {
AppController::Json AppController::get_audio_devices() {
    return Json::array({Json{{"index", 0}, {"name", "Default"}}});
}
AppController::Json AppController::get_compute_devices() {
    return Json::array({Json{{"id", "auto"}, {"name", "Auto-detect"}},
                        Json{{"id", "cloud"}, {"name", "Cloud (Deepgram)"}}});
}
}  // namespace qm
