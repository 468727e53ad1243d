#pragma once

#include <span>
#include <vector>

namespace qm::whisper {

struct GenerationConfig;

// What the reference generation does to each position's scores before a token is chosen:
// suppress_tokens always, begin_suppress_tokens at the first generated position only, and,
// without timestamps, every timestamp token. Suppressed scores become -infinity.
class LogitsRules {
public:
    LogitsRules(std::vector<int> suppress, std::vector<int> begin_suppress, int timestamp_begin);
    static LogitsRules from(const GenerationConfig& config, bool suppress_timestamps);

    // `generated`: how many tokens the hypothesis has produced after its prefix.
    void apply(std::span<float> scores, int generated) const;

private:
    std::vector<int> _suppress;
    std::vector<int> _begin_suppress;
    int _timestamp_begin;  // -1: timestamps allowed
};

// log(sum(exp(x))), -infinity when every score is.
float log_sum_exp(std::span<const float> scores);
// Turns scores into log-probabilities in place.
void log_softmax(std::span<float> scores);
// Index of the highest score, the first of equal ones.
int argmax(std::span<const float> scores);

}  // namespace qm::whisper
