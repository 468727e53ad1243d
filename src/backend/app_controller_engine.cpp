#include "backend/app_controller.h"

// Placeholder until the recognition engine lands: no engine is ever built.
namespace qm {
void AppController::_initialize_engine() {}
void AppController::_on_engine_ready(bool, const std::string&) {}
ActionOutcome AppController::reload_engine() { return {true, "Engine reload initiated"}; }
}  // namespace qm
