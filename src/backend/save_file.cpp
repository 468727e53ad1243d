#include "backend/save_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {
std::string failure(int error, const std::string& path) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}
}  // namespace

std::optional<std::string> save_text_file(const std::string& path, const std::string& text) {
    // The system call would stop at the NUL and write to a shorter path than the one asked.
    if (path.find('\0') != std::string::npos) return "embedded null byte";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failure(errno, path);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return failure(error, path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return failure(errno, path);
    return std::nullopt;
}

}  // namespace qm
