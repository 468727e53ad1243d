/*
 * Keeps a partly downloaded file, its length and its running hash in step. Opening reads back the
 * bytes already there, so a resumed download ends with the same digest as an uninterrupted one.
 * After move_to() or remove() the descriptor is closed, and the object can no longer be appended
 * to.
 */
#include "model_store/temp_blob.h"

#include "model_store/fetch_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace qm::model_store {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    // Running out of space or quota gets its own failure kind and a message without the system's
    // text; other errors are local failures that include it.
    const bool full = error == ENOSPC || error == EDQUOT;
    throw FetchError(full ? FetchFailure::disk_full : FetchFailure::local,
                     (full ? "disk full while writing " : "could not " + what + " ") + path.string() +
                         (full ? "" : std::string(": ") + std::strerror(error)));
}

}  // namespace

TempBlob::TempBlob(std::filesystem::path path) : path_(std::move(path)) {
    // O_APPEND sends each write to the current end of the file, so appending continues after the
    // existing bytes, and begins at zero after truncate(), without a seek.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("open", path_, errno);
    hash_existing();
}

TempBlob::~TempBlob() {
    if (fd_ >= 0) ::close(fd_);
}

void TempBlob::hash_existing() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("read", path_, errno);
    const auto length = static_cast<std::uint64_t>(info.st_size);
    std::vector<char> buffer(1 << 20);
    std::uint64_t offset = 0;
    while (offset < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", path_, errno);
        // The file ended before the length fstat reported; size_ then counts just the bytes that
        // were hashed.
        if (n == 0) break;
        hash_.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    size_ = offset;
}

void TempBlob::append(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", path_, n < 0 ? errno : EIO);
        const auto written = static_cast<std::size_t>(n);
        // A write may take only part of the data. Hashing and counting just that part keeps both
        // equal to the file's content even if the next write fails.
        hash_.update(data.substr(0, written));
        size_ += written;
        data.remove_prefix(written);
    }
}

void TempBlob::truncate() {
    if (::ftruncate(fd_, 0) != 0) fail("truncate", path_, errno);
    size_ = 0;
    hash_.reset();
}

// Taking the digest restarts the hash, so a second call would no longer cover the earlier bytes.
std::string TempBlob::hex_digest() { return hash_.hex_digest(); }

void TempBlob::move_to(const std::filesystem::path& blob) {
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd_) != 0) fail("write", path_, errno);
    ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close a number that may since
    // have been reused.
    fd_ = -1;
    if (::rename(path_.c_str(), blob.c_str()) != 0) fail("rename", path_, errno);
}

void TempBlob::remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

}  // namespace qm::model_store
