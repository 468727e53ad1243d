/*
 * Shared groundwork for the searches: fitting the token limit, turning one logit into a
 * probability, and starting the decoder.
 */
#include "whisper/search_common.h"

#include "whisper/decoder_runner.h"
#include "whisper/logits_rules.h"

namespace qm::whisper {

int fit_token_limit(int requested, int prefix_length, int max_length) {
    // With 448 positions and no request, 224 are wanted; a prefix of 300 leaves 148, and one of
    // 448 or more leaves 0.
    const int wanted = requested > 0 ? requested : max_length / 2;
    const int room = max_length - prefix_length;
    return room < wanted ? (room > 0 ? room : 0) : wanted;
}

double probability_of(std::span<const float> logits, int token) {
    if (token < 0 || static_cast<std::size_t>(token) >= logits.size()) return 0;
    return std::exp(static_cast<double>(logits[token]) - static_cast<double>(log_sum_exp(logits)));
}

void begin_search(DecoderRunner& runner, const SearchInput& input, int beams, SearchResult& result) {
    // Without a valid probe the runner gets -1 and no_speech_prob keeps its NaN.
    const bool probe = input.sot_index >= 0 && input.no_speech_token >= 0 &&
                       static_cast<std::size_t>(input.sot_index) < input.prefix.size();
    runner.begin(input.prefix, beams, probe ? input.sot_index : -1);
    if (probe) result.no_speech_prob = probability_of(runner.position_logits(), input.no_speech_token);
}

}  // namespace qm::whisper
