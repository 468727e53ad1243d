#include "model_store/progress_reporter.h"

namespace qm::model_store {

void ProgressReporter::report(const std::string& file, std::uint64_t done, std::uint64_t total) {
    if (!callback_) return;
    const auto now = Clock::now();
    if (last_ && now - *last_ < kInterval) return;
    last_ = now;
    callback_(DownloadProgress{file, done, total});
}

}  // namespace qm::model_store
