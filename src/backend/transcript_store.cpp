#include "backend/transcript_store.h"

#include <iterator>

namespace qm {

void TranscriptStore::append(TranscriptionResult result) {
    std::lock_guard lock(mutex_);
    // Ordered by audio time within a recording: a result transcribed late (after a lost
    // connection) goes before the results of later audio of the same recording.
    auto at = items_.end();
    if (result.audio) {
        while (at != items_.begin()) {
            const auto& before = *std::prev(at);
            if (!before.audio || before.audio->recording != result.audio->recording ||
                before.audio->start_ms <= result.audio->start_ms) {
                break;
            }
            --at;
        }
    }
    items_.insert(at, std::move(result));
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
