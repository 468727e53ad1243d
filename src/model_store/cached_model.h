#pragma once

#include "model_store/hub_cache.h"

#include <optional>
#include <string>

namespace qm::model_store {

// What the cache holds of a model at the commit refs/main names.
struct CachedModel {
    std::string commit;
    // Every optional file is there or known to be missing; otherwise only the required ones
    // are known to be there (another tool fetched them) and the rest was never asked for.
    bool complete = false;
};

// The cached model, if refs/main names a snapshot holding every required file.
std::optional<CachedModel> find_cached_model(const HubCache& cache);

}  // namespace qm::model_store
