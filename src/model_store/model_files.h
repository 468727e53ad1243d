#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::model_store {

// One file of a model's folder, in the transformers layout.
struct ModelFile {
    std::string name;
    bool required;  // an optional one may be missing where the hub answers 404
};

// Every file a model needs, in download order: config.json first (it fixes the commit and
// shows a missing repository at once), the weights last.
const std::vector<ModelFile>& model_files();

// The required files, comma separated, for messages.
std::string required_file_names();

// Throws ModelStoreError unless the folder holds every required file.
void check_model_folder(const std::filesystem::path& folder);

}  // namespace qm::model_store
