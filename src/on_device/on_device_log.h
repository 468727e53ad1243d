#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace qm::on_device {

// The on-device engine's logger ("on_device_transcription"), on standard error from the level
// named by QUILLMERE_LOG_LEVEL (default info). Created on first use; thread-safe.
std::shared_ptr<spdlog::logger> engine_log();

}  // namespace qm::on_device
