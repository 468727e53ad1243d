#pragma once

#include <cmath>
#include <span>

#include "whisper/search.h"

namespace qm::whisper {

// Starts `beams` hypotheses on the input's prefix and reads the no-speech probability
// when the input asks for it.
void begin_search(DecoderRunner& runner, const SearchInput& input, int beams, SearchResult& result);

// The softmax of `logits` at `token`.
double probability_of(std::span<const float> logits, int token);

// The score of a finished or cut-off hypothesis: its summed log-probability over its
// length (generated tokens, the end token included) to the power `length_penalty`.
inline double length_normalised(double sum_logprob, int length, double length_penalty) {
    return sum_logprob / std::pow(static_cast<double>(length < 1 ? 1 : length), length_penalty);
}

}  // namespace qm::whisper
