/*
 * Judges the cached snapshot by walking the model's file list: a missing required file rejects it,
 * while a missing optional one only clears complete, unless known_missing has a record of it.
 */
#include "model_store/cached_model.h"

#include "model_store/model_files.h"

namespace qm::model_store {

std::optional<CachedModel> find_cached_model(const HubCache& cache) {
    const auto commit = cache.main_commit();
    if (!commit) return std::nullopt;
    CachedModel model{*commit, true};
    for (const auto& file : model_files()) {
        if (cache.has_file(*commit, file.name)) continue;
        if (file.required) return std::nullopt;
        if (!cache.known_missing(*commit, file.name)) model.complete = false;
    }
    return model;
}

}  // namespace qm::model_store
