#pragma once

#include "model_store/model_store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::model_store {

// Passes download progress on at most once per interval (the first report at once), so a
// caller that redraws on each call is not flooded by libcurl's small pieces. The latest
// report held back is passed on by flush(), so the caller sees where the download ended.
class ProgressReporter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{250};

    explicit ProgressReporter(std::function<void(const DownloadProgress&)> callback)
        : callback_(std::move(callback)) {}

    void report(const std::string& file, std::uint64_t done, std::uint64_t total);
    void flush();

private:
    std::function<void(const DownloadProgress&)> callback_;
    std::optional<Clock::time_point> last_;
    std::optional<DownloadProgress> held_;
};

}  // namespace qm::model_store
