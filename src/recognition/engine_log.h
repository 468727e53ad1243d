#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace qm {

// The cloud engine's logger, named after its module ("deepgram_transcription"). It writes to
// standard error from the level named by QUILLMERE_LOG_LEVEL (trace, debug, info, warning,
// error, critical, off; default info). Created on first use; thread-safe.
std::shared_ptr<spdlog::logger> engine_log();

}  // namespace qm
