/*
 * Resolves a model name to a folder by the cheapest route that works: the user's own folder, then
 * a complete cached snapshot, then a download. An incomplete snapshot is kept as a fallback for
 * when downloading is not permitted or fails.
 */
#include "model_store/model_store.h"

#include "model_store/cached_model.h"
#include "model_store/failure_message.h"
#include "model_store/fetch_error.h"
#include "model_store/hub_cache.h"
#include "model_store/hub_client.h"
#include "model_store/hub_config.h"
#include "model_store/model_download.h"
#include "model_store/model_files.h"
#include "model_store/model_name.h"
#include "model_store/progress_reporter.h"

namespace qm::model_store {

std::filesystem::path resolve_model(const std::string& name, const ResolveOptions& options) {
    const ModelSource source = parse_model_name(name);
    if (source.folder) {
        check_model_folder(*source.folder);
        return *source.folder;
    }
    const HubConfig config = hub_config_from_environment();
    const HubCache cache(config.cache_root, source.repo);
    const auto cached = find_cached_model(cache);
    if (cached && cached->complete) return cache.snapshot_dir(cached->commit);
    // Either switch alone rules out the download. A cached model that gets this far is incomplete,
    // and it is still returned, so the caller may receive a folder that lacks some files.
    if (!options.allow_download || config.offline) {
        if (cached) return cache.snapshot_dir(cached->commit);
        throw ModelStoreError(offline_message(source.repo, config));
    }
    const HubClient client(config, options.cancelled);
    ProgressReporter progress(options.progress);
    try {
        return download_model(client, cache, source.repo,
                              cached ? std::optional(cached->commit) : std::nullopt, progress);
    } catch (const FetchError& error) {
        // The optional files of a model another tool fetched are not worth failing over.
        if (cached && error.kind() != FetchFailure::cancelled) return cache.snapshot_dir(cached->commit);
        // Reached when nothing is cached, or on cancellation, which is reported even if a partial
        // snapshot exists.
        throw ModelStoreError(failure_message(source.repo, error, config));
    }
}

}  // namespace qm::model_store
