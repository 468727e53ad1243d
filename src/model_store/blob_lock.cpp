/*
 * Takes the lock by polling a non-blocking flock, so the wait can end in three ways: with the
 * lock, a system error or a cancel.
 */
#include "model_store/blob_lock.h"

#include "model_store/fetch_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qm::model_store {
namespace {

constexpr std::chrono::milliseconds kRetry{50};

}  // namespace

BlobLock::BlobLock(const std::filesystem::path& path, const std::function<bool()>& cancelled) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        const int error = errno;
        throw FetchError(error == ENOSPC ? FetchFailure::disk_full : FetchFailure::local,
                         "could not open the lock file " + path.string() + ": " + std::strerror(error));
    }
    // Not a blocking flock: the wait must notice a cancel.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // EWOULDBLOCK means another holder and EINTR a signal; both lead to a retry after the
        // cancel check. The throwing paths close the descriptor by hand, because the destructor
        // does not run for an object whose constructor throws.
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd_);
            throw FetchError(FetchFailure::local,
                             "could not lock " + path.string() + ": " + std::strerror(error));
        }
        if (cancelled && cancelled()) {
            ::close(fd_);
            throw FetchError(FetchFailure::cancelled, "cancelled while another download of the file ran");
        }
        std::this_thread::sleep_for(kRetry);
    }
}

BlobLock::~BlobLock() { ::close(fd_); }

}  // namespace qm::model_store
