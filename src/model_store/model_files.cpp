/*
 * Holds the one list of model files and checks a local folder against it. download_model walks the
 * same list, so its order and its required flags steer both downloading and checking.
 */
#include "model_store/model_files.h"

#include "model_store/model_store.h"

#include <system_error>

namespace qm::model_store {

const std::vector<ModelFile>& model_files() {
    // Built once at the first call and kept, so the returned reference stays valid.
    static const std::vector<ModelFile> files = {
        {"config.json", true},
        {"generation_config.json", true},
        {"preprocessor_config.json", true},
        {"vocab.json", true},
        {"merges.txt", true},
        {"special_tokens_map.json", true},
        {"added_tokens.json", false},
        {"tokenizer.json", false},
        {"normalizer.json", false},
        {"model.safetensors", true},
    };
    return files;
}

std::string required_file_names() {
    std::string names;
    for (const auto& file : model_files()) {
        if (!file.required) continue;
        if (!names.empty()) names += ", ";
        names += file.name;
    }
    return names;
}

void check_model_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw ModelStoreError("Model folder " + folder.string() + " does not exist or is not a folder");
    std::string missing;
    for (const auto& file : model_files()) {
        // The error_code overload does not throw: a file that cannot be examined counts as
        // missing. Names are gathered first, so that one message lists them all.
        if (!file.required || std::filesystem::is_regular_file(folder / file.name, ec)) continue;
        if (!missing.empty()) missing += ", ";
        missing += file.name;
    }
    if (!missing.empty())
        throw ModelStoreError("Model folder " + folder.string() + " lacks " + missing +
                              " (a model folder holds " + required_file_names() + ")");
}

}  // namespace qm::model_store
