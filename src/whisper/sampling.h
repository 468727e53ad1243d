#pragma once

#include <random>

#include "whisper/search.h"

namespace qm::whisper {

struct SamplingOptions {
    double temperature = 1.0;  // above 0
    int best_of = 5;           // independent samples; the best one is kept
    double length_penalty = 1.0;
};

// Draws `best_of` sequences from the scores the rules leave, divided by the temperature,
// and returns the one of highest length-normalised log-probability.
SearchResult sample_search(DecoderRunner& runner, const SearchInput& input, const LogitsRules& rules,
                           const SamplingOptions& options, std::mt19937_64& rng);

}  // namespace qm::whisper
