#include "backend/engine_settings.h"

#include <algorithm>

namespace qm::engine_settings {
namespace {

// Read by an engine's constructor (and the controller's building of it), never again.
const char* const kBuildKeys[] = {
    "remote.byok_api_key", "remote.auth_token",     "remote.server_url", "remote.deepgram_url",
    "remote.deepgram_model", "remote.language",     "remote.backfill_speed",
    "user.name",           "audio.input_device",    "transcription.language",
};

}  // namespace

std::vector<std::pair<std::string, Config::Value>> read(const Config& config) {
    std::vector<std::pair<std::string, Config::Value>> values;
    for (const char* key : kBuildKeys) values.emplace_back(key, config.get(key, nullptr));
    return values;
}

std::vector<std::string> changed(const std::vector<std::pair<std::string, Config::Value>>& before,
                                 const std::vector<std::pair<std::string, Config::Value>>& after) {
    std::vector<std::string> keys;
    for (const auto& entry : after) {
        const auto old = std::find_if(before.begin(), before.end(),
                                      [&](const auto& e) { return e.first == entry.first; });
        if (old == before.end() || old->second != entry.second) keys.push_back(entry.first);
    }
    return keys;
}

Refresh refresh_for(const std::string& mode, const std::vector<std::string>& keys) {
    if (keys.empty()) return Refresh::none;
    if (mode == "byok" || mode == "managed") return Refresh::rebuild;
    return Refresh::none;
}

}  // namespace qm::engine_settings
