#pragma once

#include "on_device/model_backend.h"

#include <functional>
#include <memory>
#include <string>

namespace qm::on_device {

struct ModelChoice {
    std::string main;
    std::string preview;  // empty: previews off
    std::string compute_type = "int8";
    int threads = 2;
    bool allow_download = true;
};

struct LoadedModel {
    std::shared_ptr<SpeechRecogniser> recogniser;
    std::string name;             // as loaded: the multilingual sibling when the .en one is missing
    bool english_forced = false;  // a sibling standing in for an English-only model
};

struct LoadedModels {
    LoadedModel main;
    LoadedModel preview;  // no recogniser when previews are off
};

// A model load that failed; what() says what failed and what the user can do.
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Finds, fetches and loads the models, reporting each step as the text of the
// "initializing" state. Throws ModelLoadError, also when `cancelled` turns true.
LoadedModels load_models(ModelBackend& backend, const ModelChoice& choice,
                         const std::function<void(const std::string&)>& report,
                         const std::function<bool()>& cancelled);

// "tiny.en" → "tiny"; empty when the name has no multilingual sibling.
std::string multilingual_sibling(const std::string& name);

}  // namespace qm::on_device
