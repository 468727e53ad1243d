#pragma once

#include <span>

namespace qm::whisper {

// When a run of tokens counts as a loop: some block of 1..max_period tokens repeated back
// to back at least min_repeats times, covering at least min_span tokens ("you you you ...",
// "Thank you. Thank you. ...").
struct RepetitionLimits {
    int max_period = 32;
    int min_repeats = 4;
    int min_span = 12;
};

bool has_repetition_loop(std::span<const int> tokens, const RepetitionLimits& limits = {});

}  // namespace qm::whisper
