#pragma once

#include "whisper/search.h"

namespace qm::whisper {

struct BeamOptions {
    int beam_size = 5;
    // Scores are summed log-probabilities over length ** length_penalty: 1 is the plain
    // mean, 0 the plain sum.
    double length_penalty = 1.0;
    // Finished hypotheses to collect before stopping, as a multiple of beam_size.
    double patience = 1.0;
};

// Beam search as the reference generation runs it: each step ranks every beam's next
// tokens by the beam's summed log-probability (log-softmax before the rules), takes the
// best 2 × beam_size, files an end token among the first beam_size as a finished
// hypothesis and keeps the best beam_size others running. It stops once enough hypotheses
// finished and none running can still beat the worst kept one, or at the token limit,
// and returns the best finished (or cut-off) hypothesis.
SearchResult beam_search(DecoderRunner& runner, const SearchInput& input, const LogitsRules& rules,
                         const BeamOptions& options);

}  // namespace qm::whisper
