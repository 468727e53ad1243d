/*
 * Masks forbidden tokens by setting their scores to -infinity, and provides the reductions that
 * searches use on the result. An infinite score adds nothing to log_sum_exp, so normalising
 * afterwards shares the probability among the remaining tokens.
 */
#include "whisper/logits_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "whisper/generation_config.h"

namespace qm::whisper {
namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

void suppress(std::span<float> scores, const std::vector<int>& ids) {
    for (int id : ids) {
        // Ids outside the vocabulary, such as -1, are ignored.
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[id] = minus_infinity;
    }
}

}  // namespace

LogitsRules::LogitsRules(std::vector<int> suppress, std::vector<int> begin_suppress, int timestamp_begin)
    : _suppress(std::move(suppress)), _begin_suppress(std::move(begin_suppress)), _timestamp_begin(timestamp_begin) {}

LogitsRules LogitsRules::from(const GenerationConfig& config, bool suppress_timestamps) {
    return LogitsRules(config.suppress_tokens, config.begin_suppress_tokens,
                       suppress_timestamps ? config.timestamp_begin : -1);
}

void LogitsRules::apply(std::span<float> scores, int generated) const {
    suppress(scores, _suppress);
    if (generated == 0) suppress(scores, _begin_suppress);
    if (_timestamp_begin >= 0 && static_cast<std::size_t>(_timestamp_begin) < scores.size()) {
        // Masks through to the end, so every id from the first timestamp upwards counts as one.
        std::fill(scores.begin() + _timestamp_begin, scores.end(), minus_infinity);
    }
}

float log_sum_exp(std::span<const float> scores) {
    if (scores.empty()) return minus_infinity;
    const float top = *std::max_element(scores.begin(), scores.end());
    // If all scores are -infinity, subtracting the maximum would give NaN.
    if (!std::isfinite(top)) return top;
    // Single-precision exponentials (a step runs this over the whole vocabulary per beam),
    // summed in double.
    double sum = 0;
    for (float s : scores) sum += std::exp(s - top);
    // Adding the maximum back undoes the shift: {1000, 1000} gives 1000 + log 2, though exp(1000)
    // itself overflows.
    return top + static_cast<float>(std::log(sum));
}

void log_softmax(std::span<float> scores) {
    const float lse = log_sum_exp(scores);
    for (float& s : scores) s -= lse;
}

// Returns 0 for an empty span, so callers must pass at least one score before indexing with it.
int argmax(std::span<const float> scores) {
    return static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

}  // namespace qm::whisper
