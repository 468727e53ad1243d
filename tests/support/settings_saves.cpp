/*
 * Counts finished saves by draining a non-blocking inotify queue and matching the file name.
 */
#include "support/settings_saves.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qm::test {

SettingsSaves::SettingsSaves(const std::filesystem::path& settings_file)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(settings_file.filename().string()) {
    // The watch is on the directory, because a rename puts a new file in place and a watch on the
    // old one would not follow it.
    if (fd_ < 0 || ::inotify_add_watch(fd_, settings_file.parent_path().c_str(), IN_MOVED_TO) < 0)
        throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
}

SettingsSaves::~SettingsSaves() { ::close(fd_); }

int SettingsSaves::take() {
    // The kernel queues the event during rename(), so every finished save is already here.
    int saves = 0;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name_ == event->name) ++saves;
            // Events vary in length: each header is followed by len bytes holding the name and its
            // null padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return saves;
}

}  // namespace qm::test
