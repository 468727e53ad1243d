/*
 * Turns one audio window into text by searching at each configured temperature in turn until a
 * result passes the quality checks. Each attempt overwrites the tokens, text and scores of the one
 * before, so when all fail the final attempt is kept, while steps and attempts add up. The random
 * generator is a member seeded once, so sampled output depends on what the same object decoded
 * earlier. The tokenizer and the config are held by reference and must outlive it.
 */
#include "whisper/decoding.h"

#include <cmath>

#include "whisper/beam_search.h"
#include "whisper/compression_ratio.h"
#include "whisper/decoder_runner.h"
#include "whisper/greedy_search.h"
#include "whisper/prompt.h"
#include "whisper/sampling.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {

WindowDecoder::WindowDecoder(const Tokenizer& tokenizer, const GenerationConfig& config, DecodingOptions options)
    : _tokenizer(tokenizer),
      _config(config),
      _options(std::move(options)),
      _rules(LogitsRules::from(config, _options.suppress_timestamps)),
      _rng(_options.seed) {
    // With no temperatures the loop in decode() would not run and the result would be empty.
    if (_options.temperatures.empty()) _options.temperatures.push_back(0.0);
}

WindowResult WindowDecoder::decode(DecoderRunner& runner, const DecoderPrefix& prefix) {
    SearchInput input;
    input.prefix = prefix.tokens;
    input.end_token = _config.eos_token_id;
    input.max_new_tokens = fit_token_limit(_options.max_new_tokens, static_cast<int>(prefix.tokens.size()),
                                           runner.max_length());
    input.sot_index = prefix.sot_index;
    input.no_speech_token = _config.no_speech_token_id;

    WindowResult out;
    double no_speech_prob = std::nan("");
    for (const double temperature : _options.temperatures) {
        SearchResult found;
        if (temperature > 0) {
            found = sample_search(runner, input, _rules, {temperature, _options.best_of, _options.length_penalty}, _rng);
        } else if (_options.beam_size > 1) {
            found = beam_search(runner, input, _rules,
                                {_options.beam_size, _options.length_penalty, _options.patience});
        } else {
            found = greedy_search(runner, input, _rules);
        }
        // The no-speech probability depends on the prefix only: read it once.
        if (input.sot_index >= 0) {
            no_speech_prob = found.no_speech_prob;
            // A negative index skips this block on later attempts, so the first probability is
            // kept.
            input.sot_index = -1;
        }
        out.tokens = std::move(found.tokens);
        out.text = _tokenizer.decode(out.tokens);
        out.avg_logprob = found.avg_logprob;
        out.compression_ratio = compression_ratio(out.text);
        out.temperature = temperature;
        out.repetition_loop = has_repetition_loop(out.tokens, _options.repetition);
        out.steps += found.steps;
        ++out.attempts;

        // With the default thresholds, a no-speech probability of 0.7 and a mean of -1.2 count as
        // silence and end the loop, though the low mean alone would ask for a retry.
        const bool low_logprob = out.avg_logprob < _options.logprob_threshold;
        const bool silent = no_speech_prob > _options.no_speech_threshold && low_logprob;
        const bool failed =
            out.compression_ratio > _options.compression_ratio_threshold || low_logprob || out.repetition_loop;
        // Silence is an answer: sampling at a higher temperature would only invent words.
        if (silent || !failed) break;
    }
    out.no_speech_prob = std::isnan(no_speech_prob) ? 0.0 : no_speech_prob;
    // Clearing the loop flag lets a caller see silence rather than a failed result; the scores and
    // the temperature stay.
    if (out.no_speech_prob > _options.no_speech_threshold && out.avg_logprob < _options.logprob_threshold) {
        out.no_speech = true;
        out.tokens.clear();
        out.text.clear();
        out.repetition_loop = false;
    }
    return out;
}

}  // namespace qm::whisper
