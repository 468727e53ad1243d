/*
 * Builds the engine's logger on the first call and returns that same logger afterwards.
 */
#include "on_device/on_device_log.h"

#include "core/module_log.h"

namespace qm::on_device {

std::shared_ptr<spdlog::logger> engine_log() {
    static const std::shared_ptr<spdlog::logger> logger = make_module_log("on_device_transcription");
    return logger;
}

}  // namespace qm::on_device
