#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qm {

// Every secret the settings hold: the recogniser key, the account token, the translation
// key, the OBS password and one inside obs.url, the relay's passphrase and key.
std::vector<std::string> configured_secrets(const nlohmann::ordered_json& tree);

}  // namespace qm
