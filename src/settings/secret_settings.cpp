/*
 * Collects the secret strings out of a settings tree by walking a fixed table of section and name
 * pairs, then adding passwords found inside the OBS address; a missing or non-string setting
 * contributes nothing.
 */
#include "settings/secret_settings.h"

#include "core/secret_mask.h"

#include <array>

namespace qm {
namespace {

const nlohmann::ordered_json* at_path(const nlohmann::ordered_json& tree, const char* section, const char* name) {
    if (!tree.is_object()) return nullptr;
    const auto s = tree.find(section);
    if (s == tree.end() || !s->is_object()) return nullptr;
    const auto v = s->find(name);
    // The pointer refers into `tree`, so it holds only while that tree lives unchanged.
    return v == s->end() || !v->is_string() ? nullptr : &*v;
}

}  // namespace

std::vector<std::string> configured_secrets(const nlohmann::ordered_json& tree) {
    static constexpr std::array<std::array<const char*, 2>, 6> kSecrets = {{
        {"remote", "byok_api_key"},
        {"remote", "auth_token"},
        {"translation", "api_key"},
        {"obs", "password"},
        {"server_sync", "passphrase"},
        {"server_sync", "api_key"},
    }};
    std::vector<std::string> secrets;
    for (const auto& [section, name] : kSecrets)
        if (const auto* value = at_path(tree, section, name)) secrets.push_back(value->get<std::string>());
    // The address itself is not returned, only what url_passwords extracts from it.
    if (const auto* url = at_path(tree, "obs", "url"))
        for (auto& password : url_passwords(url->get<std::string>())) secrets.push_back(std::move(password));
    return secrets;
}

}  // namespace qm
