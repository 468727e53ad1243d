/*
 * Thins out progress calls by time, keeping just the newest suppressed report for a later flush.
 */
#include "model_store/progress_reporter.h"

namespace qm::model_store {

void ProgressReporter::report(const std::string& file, std::uint64_t done, std::uint64_t total) {
    if (!callback_) return;
    const auto now = Clock::now();
    // With reports at 0, 100, 200 and 260 ms, those at 0 and 260 pass; the 200 one replaces the
    // 100 one, then is dropped.
    if (last_ && now - *last_ < kInterval) {
        held_ = DownloadProgress{file, done, total};
        return;
    }
    last_ = now;
    held_.reset();
    callback_(DownloadProgress{file, done, total});
}

void ProgressReporter::flush() {
    if (!held_) return;
    last_ = Clock::now();
    const DownloadProgress progress = std::move(*held_);
    held_.reset();
    callback_(progress);
}

}  // namespace qm::model_store
