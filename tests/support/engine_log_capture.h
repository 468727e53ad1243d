#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qm::test {

struct LogRecord {
    std::string level;  // "debug", "info", "warning", "error", ...
    std::string text;
};

// Collects the cloud engine's log records (from debug level on) for the life of the object.
// One at a time per process.
class EngineLogCapture {
public:
    EngineLogCapture();
    ~EngineLogCapture();
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    std::vector<LogRecord> records() const;
    bool contains(const std::string& level, const std::string& text) const;
    std::size_t count(const std::string& text) const;
    bool wait_for(const std::string& level, const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

}  // namespace qm::test
