#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// Redirects the process's standard output (fd 1) into a temporary file for the lifetime of
// the object, so lines printed from any thread can be read back.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Every complete line written so far.
    std::vector<std::string> lines() const;
    std::string text() const;
    bool contains_line(const std::string& line) const;
    std::size_t count_lines_starting_with(const std::string& prefix) const;

    // Waits until `count` lines start with `prefix`; false when the deadline passes first.
    bool wait_for_prefix(const std::string& prefix, std::size_t count,
                         std::chrono::milliseconds timeout) const;

private:
    std::filesystem::path path_;
    int saved_fd_ = -1;
};

// True when `text` has the given shape: each '#' in `shape` stands for one or more decimal
// digits, every other character for itself. (Avoids <regex>, which trips GCC 12's
// maybe-uninitialized warning under the sanitizers.)
bool matches_shape(const std::string& text, const std::string& shape);

}  // namespace qm::test
