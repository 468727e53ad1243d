#pragma once

#include "model_store/hub_cache.h"
#include "model_store/hub_client.h"
#include "model_store/progress_reporter.h"

namespace qm::model_store {

// Puts the file's blob into the cache, unless it is there: under the blob's lock, into its
// ".incomplete" file (resuming what a failed try left, with Range), checked against the
// size and, for a SHA-256 etag, the hash, then renamed into place. A connection that breaks
// after data arrived is resumed at once, a few times. Throws FetchError; a corrupt or
// wrongly sized download is deleted, anything else is kept for the next try.
void fetch_blob(const HubClient& client, const HubCache& cache, const RemoteFile& remote,
                ProgressReporter& progress);

}  // namespace qm::model_store
