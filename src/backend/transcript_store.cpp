#include "backend/transcript_store.h"

namespace qm {

void TranscriptStore::append(TranscriptionResult result) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(result));
}

std::size_t TranscriptStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<TranscriptionResult> TranscriptStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::size_t TranscriptStore::clear() {
    std::lock_guard lock(mutex_);
    const std::size_t removed = items_.size();
    items_.clear();
    return removed;
}

}  // namespace qm
