#pragma once

#include "on_device/speech_recogniser.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qm::on_device {

// How the engine finds and loads its models: the model store and the Whisper library in
// the product, a script in tests.
class ModelBackend {
public:
    struct Progress {
        std::string file;
        std::uint64_t done = 0;
        std::uint64_t total = 0;  // 0 while unknown
    };
    struct ResolveOptions {
        std::function<void(const Progress&)> progress;
        std::function<bool()> cancelled;
        bool allow_download = true;
    };

    // A name the hub does not have (so a sibling may be tried instead).
    class NotOnHub : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~ModelBackend() = default;
    // The folder of a model's files, fetched when missing. Throws std::runtime_error worded
    // for the user (NotOnHub when the hub does not know the name).
    virtual std::filesystem::path resolve(const std::string& name, const ResolveOptions& options) = 0;
    // Throws std::runtime_error when the files cannot be used.
    virtual std::shared_ptr<SpeechRecogniser> load(const std::filesystem::path& folder,
                                                   const std::string& compute_type, int threads) = 0;
};

// The product's backend: the hub cache of model_store and the Whisper recogniser.
std::shared_ptr<ModelBackend> whisper_model_backend();

}  // namespace qm::on_device
