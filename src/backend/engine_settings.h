#pragma once

#include "settings/config.h"

#include <string>
#include <vector>

namespace qm {

// The settings an engine reads when it is built, and what a change of them asks of it.
namespace engine_settings {

// The values of every such key, by key ("remote.byok_api_key"...), as the store holds them.
std::vector<std::pair<std::string, Config::Value>> read(const Config& config);

// The keys whose values differ between two readings.
std::vector<std::string> changed(const std::vector<std::pair<std::string, Config::Value>>& before,
                                 const std::vector<std::pair<std::string, Config::Value>>& after);

enum class Refresh {
    none,        // the engine reads the change itself (at its next start)
    rebuild,     // a new engine is built: at once while no recording runs, else at the next start
};

// What the engine of `mode` ("byok", "managed", "local") needs after `keys` changed. A
// cloud engine checks only its settings when it is built, so it is simply rebuilt; the
// on-device engine takes them at its next start.
Refresh refresh_for(const std::string& mode, const std::vector<std::string>& keys);

}  // namespace engine_settings
}  // namespace qm
