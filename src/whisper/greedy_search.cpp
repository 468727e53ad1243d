/*
 * Decodes one hypothesis by taking the best token left by the rules and feeding it back to the
 * runner, which begin_search starts with a single beam. The logits are copied first, so the rules
 * alter this copy rather than the runner's own scores.
 */
#include "whisper/greedy_search.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "whisper/decoder_runner.h"
#include "whisper/logits_rules.h"
#include "whisper/search_common.h"

namespace qm::whisper {

SearchResult greedy_search(DecoderRunner& runner, const SearchInput& input, const LogitsRules& rules) {
    SearchResult result;
    begin_search(runner, input, 1, result);
    std::vector<float> scores(runner.vocab_size());
    result.tokens.reserve(input.max_new_tokens);
    const int beam[] = {0};
    for (int n = 0; n < input.max_new_tokens; ++n) {
        const auto logits = runner.logits(0);
        std::copy(logits.begin(), logits.end(), scores.begin());
        rules.apply(scores, n);
        const int token = argmax(scores);
        // Nothing left to choose counts as the end.
        if (token == input.end_token || !std::isfinite(scores[token])) {
            result.finished = true;
            break;
        }
        // Normalised after the rules, so suppressed tokens take no share of the probability.
        result.sum_logprob += scores[token] - log_sum_exp(scores);
        result.tokens.push_back(token);
        // The last allowed token is not fed back, since its logits would not be read.
        if (n + 1 == input.max_new_tokens) break;
        const int next[] = {token};
        runner.step(beam, next);
        ++result.steps;
    }
    const int length = static_cast<int>(result.tokens.size());
    // The + 1 keeps the division defined when no token was produced.
    result.avg_logprob = result.sum_logprob / (length + 1);
    result.score = result.avg_logprob;
    return result;
}

}  // namespace qm::whisper
