/*
 * Draws several token sequences side by side from one decoder and keeps the best-scoring one. In
 * each round every unfinished sample copies its row of logits, lets the rules edit the copy, draws
 * a token from it and adds that token's log-probability to its sum; the runner then advances all
 * rows in one step. The closing loop compares the samples by length-normalised score.
 */
#include "whisper/sampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "whisper/decoder_runner.h"
#include "whisper/logits_rules.h"
#include "whisper/search_common.h"

namespace qm::whisper {
namespace {

struct Sample {
    std::vector<int> tokens;
    double sum = 0;      // of the chosen tokens, the end token excluded
    double end_lp = 0;   // the end token's
    bool done = false;
};

// A token drawn from softmax(scores / temperature); `weights` is scratch space.
int draw(std::span<const float> scores, double temperature, std::vector<double>& weights, std::mt19937_64& rng) {
    // Subtracting the top score makes the largest exponent 0, so exp cannot overflow at a low
    // temperature. Scores 2 and 1 at temperature 0.5 weigh 1 and 0.135; u = 1.05 passes the first,
    // leaves 0.05 and picks index 1. If every score is -inf, all weights are 0 and the result is
    // -1.
    const float top = *std::max_element(scores.begin(), scores.end());
    double total = 0;
    for (std::size_t v = 0; v < scores.size(); ++v) {
        weights[v] = std::isfinite(scores[v]) ? std::exp((scores[v] - top) / temperature) : 0.0;
        total += weights[v];
    }
    double u = std::uniform_real_distribution<double>(0.0, total)(rng);
    int last = -1;
    for (std::size_t v = 0; v < scores.size(); ++v) {
        if (weights[v] <= 0) continue;
        last = static_cast<int>(v);
        if (u < weights[v]) return last;
        u -= weights[v];
    }
    return last;  // rounding left u at the very end
}

}  // namespace

SearchResult sample_search(DecoderRunner& runner, const SearchInput& input, const LogitsRules& rules,
                           const SamplingOptions& options, std::mt19937_64& rng) {
    const int count = std::max(1, options.best_of);
    const int vocab = runner.vocab_size();
    SearchResult result;
    begin_search(runner, input, count, result);
    std::vector<Sample> samples(count);
    for (auto& s : samples) s.tokens.reserve(input.max_new_tokens);
    std::vector<float> scores(vocab);
    std::vector<double> weights(vocab);
    std::vector<int> sources(count), tokens(count);
    for (int i = 0; i < count; ++i) sources[i] = i;

    for (int n = 0; n < input.max_new_tokens; ++n) {
        bool all_done = true;
        for (int i = 0; i < count; ++i) {
            Sample& s = samples[i];
            tokens[i] = input.end_token;
            if (s.done) continue;
            const auto logits = runner.logits(i);
            std::copy(logits.begin(), logits.end(), scores.begin());
            rules.apply(scores, n);
            const int token = draw(scores, options.temperature, weights, rng);
            // Taken from the scores before the temperature divides them, so samples are ranked by
            // the distribution the rules left, not the flattened or sharpened one they were drawn
            // from.
            const double lp = token < 0 ? 0.0 : scores[token] - log_sum_exp(scores);
            if (token < 0 || token == input.end_token) {
                s.done = true;
                s.end_lp = lp;
                continue;
            }
            s.sum += lp;
            s.tokens.push_back(token);
            tokens[i] = token;
            all_done = false;
        }
        // After the last round nobody would read new logits, so the step is saved.
        if (all_done || n + 1 == input.max_new_tokens) break;
        // Finished samples are fed the end token; their further scores are ignored.
        runner.step(sources, tokens);
        ++result.steps;
    }
    double best_score = 0;
    const Sample* best = nullptr;
    for (const Sample& s : samples) {
        // A sample cut off by the limit has no end token: its end_lp stays 0 and its length is
        // just its tokens.
        const int length = static_cast<int>(s.tokens.size()) + (s.done ? 1 : 0);
        const double score = length_normalised(s.sum + s.end_lp, length, options.length_penalty);
        if (!best || score > best_score) best = &s, best_score = score;
    }
    result.tokens = best->tokens;
    result.finished = best->done;
    result.score = best_score;
    result.sum_logprob = best->sum;
    // A sum of -3 over 5 tokens gives -0.5; the extra 1 also avoids a division by zero for an
    // empty sample.
    result.avg_logprob = best->sum / (static_cast<double>(best->tokens.size()) + 1);
    return result;
}

}  // namespace qm::whisper
