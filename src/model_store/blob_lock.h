#pragma once

#include <filesystem>
#include <functional>

namespace qm::model_store {

// An exclusive flock on a blob's lock file, held while the blob is fetched, so that another
// process (or another handle in this one) fetching the same file waits and then finds it.
// The kernel drops the lock when the holder dies, so a stale lock file blocks nobody.
class BlobLock {
public:
    // Waits for the lock; throws FetchError (cancelled) if cancelled meanwhile.
    BlobLock(const std::filesystem::path& path, const std::function<bool()>& cancelled);
    ~BlobLock();
    BlobLock(const BlobLock&) = delete;
    BlobLock& operator=(const BlobLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace qm::model_store
