/*
 * Builds the HubConfig from environment variables, each read through one helper that treats an
 * empty variable as unset. An unusable endpoint, a token of several lines or the lack of a cache
 * folder throws, while an unreadable timeout quietly leaves the default.
 */
#include "model_store/hub_config.h"

#include "core/text.h"
#include "model_store/model_store.h"

#include <charconv>
#include <cstdlib>

namespace qm::model_store {
namespace {

constexpr const char* kDefaultEndpoint = "https://huggingface.co";
constexpr long kMaxWaitSeconds = 3600;

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// As the hub's clients read their switches: 1, true, yes or on, in any case.
bool truthy(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string text = ascii_lower(*value);
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

// "~/models" loses two characters and "~" one. The slash must go too, since appending an absolute
// path would replace the home folder. "~name", or any path when HOME is unset, comes back
// unchanged.
std::filesystem::path expand_home(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) {
        if (auto home = variable("HOME")) return std::filesystem::path(*home) / path.substr(path.size() > 1 ? 2 : 1);
    }
    return path;
}

// The first variable set wins. HF_HUB_CACHE names the hub folder itself; the others name a parent
// to which the rest is added.
std::filesystem::path cache_root() {
    if (auto hub = variable("HF_HUB_CACHE")) return expand_home(*hub);
    if (auto home = variable("HF_HOME")) return expand_home(*home) / "hub";
    if (auto xdg = variable("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "huggingface" / "hub";
    if (auto home = variable("HOME")) return std::filesystem::path(*home) / ".cache" / "huggingface" / "hub";
    throw ModelStoreError("No folder for the model cache: set HF_HOME (or HOME)");
}

std::string endpoint() {
    std::string url = variable("HF_ENDPOINT").value_or(kDefaultEndpoint);
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string lower = ascii_lower(url);
    const bool http = lower.rfind("http://", 0) == 0 && lower.size() > 7;
    const bool https = lower.rfind("https://", 0) == 0 && lower.size() > 8;
    if ((!http && !https) || url.find_first_of(std::string(" \r\n\t\0", 5)) != std::string::npos)
        throw ModelStoreError("HF_ENDPOINT must be an http or https URL, not \"" + url + "\"");
    return url;
}

std::chrono::milliseconds read_timeout(std::chrono::milliseconds fallback) {
    const auto text = variable("HF_HUB_DOWNLOAD_TIMEOUT");
    if (!text) return fallback;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    // Written as a negation so that NaN, which compares false with everything, also falls back.
    if (ec != std::errc() || end != text->data() + text->size() || !(seconds > 0)) return fallback;
    // Capped before the conversion, so a huge value or infinity cannot overflow the cast; "2.5"
    // gives 2500 ms.
    if (seconds > kMaxWaitSeconds) seconds = kMaxWaitSeconds;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

HubConfig hub_config_from_environment() {
    HubConfig config;
    config.endpoint = endpoint();
    config.token = variable("HF_TOKEN");
    // A line break would end the header early and let the variable add headers of its own.
    if (config.token && config.token->find_first_of("\r\n") != std::string::npos)
        throw ModelStoreError("HF_TOKEN must be a single line");
    config.offline = truthy(variable("HF_HUB_OFFLINE"));
    config.cache_root = cache_root();
    config.read_timeout = read_timeout(config.read_timeout);
    return config;
}

}  // namespace qm::model_store
