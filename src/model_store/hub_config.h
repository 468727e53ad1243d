#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::model_store {

// Where models come from and go, read from the environment the hub's own clients use.
struct HubConfig {
    std::string endpoint;                // HF_ENDPOINT without a trailing "/"
    std::optional<std::string> token;    // HF_TOKEN; never logged or put in a message
    bool offline = false;                // HF_HUB_OFFLINE
    std::filesystem::path cache_root;    // HF_HUB_CACHE, HF_HOME/hub, ~/.cache/huggingface/hub
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait for the next byte (HF_HUB_DOWNLOAD_TIMEOUT seconds); none for the whole file.
    std::chrono::milliseconds read_timeout{10000};
};

// Throws ModelStoreError when HF_ENDPOINT is not an http(s) URL or no cache folder can be
// named (no HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME or HOME).
HubConfig hub_config_from_environment();

}  // namespace qm::model_store
