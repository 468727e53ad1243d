#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qm::test {

// A small file system of its own (tmpfs) mounted on a directory, that a test can fill up
// and free again: a full disk on demand. Mounting needs root; `error()` says why it could
// not be made. The destructor unmounts it (and removes the directory it made).
class SmallDisk {
public:
    // Mounts on `at` (made when missing), or on a new temporary directory when empty.
    explicit SmallDisk(std::filesystem::path at = {}, std::size_t bytes = 256 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

    // Takes every free byte (a filler file written until the disk refuses); `free_space`
    // gives them back.
    void fill();
    void free_space();

private:
    std::filesystem::path path_;
    bool made_dir_ = false;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace qm::test
