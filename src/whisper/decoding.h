#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "whisper/generation_config.h"
#include "whisper/logits_rules.h"
#include "whisper/repetition.h"

namespace qm::whisper {

class DecoderRunner;
class Tokenizer;
struct DecoderPrefix;

struct DecodingOptions {
    int beam_size = 1;  // 1: greedy
    double patience = 1.0;
    double length_penalty = 1.0;
    int best_of = 5;  // samples per fallback temperature
    // Tried in order until a result passes the checks below.
    std::vector<double> temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    double compression_ratio_threshold = 2.4;  // above: a loop, try again
    double logprob_threshold = -1.0;           // mean log-probability below: try again
    double no_speech_threshold = 0.6;          // above, with a low log-probability: silence
    int max_new_tokens = 0;                    // 0: half of the model's positions
    bool suppress_timestamps = true;
    RepetitionLimits repetition;
    std::uint64_t seed = 0;  // of the sampling at temperatures above 0
};

struct WindowResult {
    std::vector<int> tokens;
    std::string text;
    double avg_logprob = 0;
    double no_speech_prob = 0;  // 0 when the vocabulary has no no-speech token
    double compression_ratio = 0;
    double temperature = 0;  // of the result kept
    bool no_speech = false;  // judged silence: no tokens and no text
    // The result kept still loops on a phrase (every temperature failed): drop it.
    bool repetition_loop = false;
    int attempts = 0;  // temperatures tried
    int steps = 0;     // decoder steps over all attempts
};

// One audio window: the search (greedy or beam at temperature 0, best-of sampling above),
// repeated at the next temperature while the text compresses too well, its mean
// log-probability is too low or it loops; then the no-speech judgement.
class WindowDecoder {
public:
    WindowDecoder(const Tokenizer& tokenizer, const GenerationConfig& config, DecodingOptions options);

    WindowResult decode(DecoderRunner& runner, const DecoderPrefix& prefix);

    const DecodingOptions& options() const { return _options; }

private:
    const Tokenizer& _tokenizer;
    const GenerationConfig& _config;
    DecodingOptions _options;
    LogitsRules _rules;
    std::mt19937_64 _rng;
};

}  // namespace qm::whisper
