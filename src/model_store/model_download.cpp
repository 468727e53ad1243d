#include "model_store/model_download.h"

#include "model_store/blob_fetch.h"
#include "model_store/fetch_error.h"
#include "model_store/model_files.h"

namespace qm::model_store {
namespace {

// Details of the failure of one file, with the file's role for a missing one.
[[noreturn]] void rethrow_for(const FetchError& error, const ModelFile& file, bool first) {
    if (error.kind() == FetchFailure::not_found && !first)
        throw FetchError(FetchFailure::not_found, "the repository has no " + file.name);
    throw error;
}

}  // namespace

std::filesystem::path download_model(const HubClient& client, const HubCache& cache, const std::string& repo,
                                     const std::optional<std::string>& pinned, ProgressReporter& progress) {
    // A repository that is not on the hub gets no folder: the folders come with the first answer.
    if (pinned) cache.create_dirs();
    std::optional<std::string> commit = pinned;
    for (const auto& file : model_files()) {
        if (commit && (cache.has_file(*commit, file.name) || cache.known_missing(*commit, file.name))) continue;
        const bool first = !commit;
        RemoteFile remote;
        try {
            remote = client.describe(repo, commit.value_or("main"), file.name);
        } catch (const FetchError& error) {
            if (error.kind() == FetchFailure::not_found && !file.required && commit) {
                cache.mark_missing(*commit, file.name);
                continue;
            }
            rethrow_for(error, file, first);
        }
        // Every file comes from the commit the first answer named.
        if (!commit) {
            commit = remote.commit;
            cache.create_dirs();
        } else if (remote.commit != *commit) {
            throw FetchError(FetchFailure::bad_answer, "the hub answered " + file.name + " from commit " +
                                                           remote.commit + " instead of " + *commit);
        }
        if (cache.has_file(*commit, file.name)) continue;
        fetch_blob(client, cache, remote, progress);
        cache.link_snapshot_file(*commit, file.name, remote.etag);
    }
    cache.set_main_commit(*commit);
    progress.flush();
    return cache.snapshot_dir(*commit);
}

}  // namespace qm::model_store
