#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace qm {

// A recognition engine's logger, named after its module: records on standard error, each
// through the secret mask (a recogniser's error text may quote the key it was given), from
// the level named by QUILLMERE_LOG_LEVEL (trace, debug, info, warning, error, critical, off;
// default info).
std::shared_ptr<spdlog::logger> make_module_log(const std::string& name);

}  // namespace qm
