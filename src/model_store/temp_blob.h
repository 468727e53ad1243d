#pragma once

#include "model_store/sha256.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::model_store {

// A blob's ".incomplete" file: what has arrived so far, kept across failed tries so that the
// next one resumes where this one stopped. Its SHA-256 runs along as it grows.
class TempBlob {
public:
    // Opens (or creates) the file and hashes what it already holds. Throws FetchError.
    explicit TempBlob(std::filesystem::path path);
    ~TempBlob();
    TempBlob(const TempBlob&) = delete;
    TempBlob& operator=(const TempBlob&) = delete;

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    void append(std::string_view data);  // throws FetchError (disk_full, local)
    void truncate();                     // starts over, as when a server ignores Range
    std::string hex_digest();            // of the whole file; only once, at the end
    // Flushes to disk and renames the file to `blob`.
    void move_to(const std::filesystem::path& blob);
    void remove();

private:
    void hash_existing();

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    Sha256 hash_;
};

}  // namespace qm::model_store
