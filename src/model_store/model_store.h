#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace qm::model_store {

// A model that could not be found or fetched; what() is worded for the user and names
// the model and the reason.
class ModelStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DownloadProgress {
    std::string file;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 while unknown
};

struct ResolveOptions {
    bool allow_download = true;  // HF_HUB_OFFLINE=1 turns it off as well
    // Called at most a few times a second, on the resolving thread.
    std::function<void(const DownloadProgress&)> progress = {};
    // Polled while downloading; true ends the download (resumable) with ModelStoreError.
    std::function<bool()> cancelled = {};
};

// The folder holding a model's files: "tiny", "base.en"... → openai/whisper-<name>; a name
// with a "/" is a hub repository; an absolute path is a folder of the user's own. Fetches
// what the cache lacks. Throws ModelStoreError.
std::filesystem::path resolve_model(const std::string& name, const ResolveOptions& options = {});

}  // namespace qm::model_store
