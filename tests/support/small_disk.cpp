/*
 * Mounts a size-limited tmpfs and fills or frees it through one filler file. A failed mount does
 * not throw but leaves its reason in the error text, so check mounted() before fill(), which
 * writes wherever the path lies.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qm::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFiller = ".filler";

}  // namespace

SmallDisk::SmallDisk(fs::path at, std::size_t bytes) {
    if (at.empty()) {
        std::random_device random;
        at = fs::temp_directory_path() / ("qm-small-disk-" + std::to_string(random()));
    }
    path_ = std::move(at);
    std::error_code ec;
    // False when the directory already existed, so the destructor leaves such a directory in
    // place.
    made_dir_ = fs::create_directories(path_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = "cannot mount a tmpfs on " + path_.string() + " (a full disk needs root): " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // Must come before the removal; MNT_DETACH lets it work while files there are still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (made_dir_) fs::remove(path_, ec);
}

void SmallDisk::fill() {
    // Appending lets a second fill() continue the same file.
    const int fd = ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last bytes of the last block.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

void SmallDisk::free_space() {
    std::error_code ec;
    fs::remove(path_ / kFiller, ec);
}

}  // namespace qm::test
