/*
 * Points file descriptor 1 at a temporary file and puts the old one back on destruction. The query
 * methods all rest on text(), which flushes stdio and rereads the whole file on each call, so
 * polling sees new output without any cached state. Captures can nest if they are destroyed in
 * reverse order, since each restores the descriptor it found.
 */
#include "support/captured_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::test {

CapturedStdout::CapturedStdout() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qm-stdout-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + ".txt");
    // Text printed earlier but still buffered has to reach the old stdout before descriptor 1
    // changes.
    std::fflush(stdout);
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create capture file");
    saved_fd_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

CapturedStdout::~CapturedStdout() {
    // Flushes while descriptor 1 is still the file; otherwise leftover captured text would appear
    // on the real stdout.
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

std::string CapturedStdout::text() const {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> CapturedStdout::lines() const {
    const std::string all = text();
    std::vector<std::string> result;
    std::size_t start = 0;
    // An unfinished last line is left out: "ab\ncd" yields just "ab".
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(all.substr(start, end - start));
    }
    return result;
}

bool CapturedStdout::contains_line(const std::string& line) const {
    for (const auto& l : lines()) {
        if (l == line) return true;
    }
    return false;
}

std::size_t CapturedStdout::count_lines_starting_with(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) {
        if (l.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

bool CapturedStdout::wait_for_prefix(const std::string& prefix, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so even a zero timeout looks once.
        if (count_lines_starting_with(prefix) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool matches_shape(const std::string& text, const std::string& shape) {
    std::size_t t = 0;
    for (const char c : shape) {
        if (c == '#') {
            // A '#' takes the whole run of digits, so shape "#5" does not match "15": both digits
            // are consumed and nothing is left for the '5'.
            const std::size_t start = t;
            while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
            if (t == start) return false;
        } else {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
        }
    }
    return t == text.size();
}

}  // namespace qm::test
