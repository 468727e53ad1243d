/*
 * Builds the module's logger once and hands the same instance to every caller.
 */
#include "recognition/engine_log.h"

#include "core/module_log.h"

namespace qm {

std::shared_ptr<spdlog::logger> engine_log() {
    static const std::shared_ptr<spdlog::logger> logger = make_module_log("deepgram_transcription");
    return logger;
}

}  // namespace qm
