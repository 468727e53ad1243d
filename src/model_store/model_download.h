#pragma once

#include "model_store/hub_cache.h"
#include "model_store/hub_client.h"
#include "model_store/progress_reporter.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qm::model_store {

// Fetches what the cache lacks of one repository's model files into one snapshot and points
// refs/main at it once every required file is there. `commit` pins the snapshot to fill (a
// cached one whose optional files were never asked for); otherwise the main branch's commit,
// as config.json's answer names it, is used for every file. Throws FetchError.
std::filesystem::path download_model(const HubClient& client, const HubCache& cache, const std::string& repo,
                                     const std::optional<std::string>& commit, ProgressReporter& progress);

}  // namespace qm::model_store
