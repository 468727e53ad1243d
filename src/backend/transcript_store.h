#pragma once

#include "core/transcription_result.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace qm {

// The in-memory transcript: finals added on the engine thread, read and cleared on the API
// loop. Each operation is atomic with respect to the others. Finals of one recording are kept
// in the order of their audio.
class TranscriptStore {
public:
    // Adds after every result of the same recording whose audio starts no later.
    void append(TranscriptionResult result);
    std::size_t size() const;
    std::vector<TranscriptionResult> snapshot() const;
    std::size_t clear();  // returns how many results were removed

private:
    mutable std::mutex mutex_;
    std::vector<TranscriptionResult> items_;
};

}  // namespace qm
