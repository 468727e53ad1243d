/*
 * Runs the decoder on the start token alone and picks the best-scoring language from the config's
 * table. Scores and codes are gathered in step, so one index serves both, and the codes point into
 * the config's map rather than copying it.
 */
#include "whisper/language_detection.h"

#include <cmath>
#include <vector>

#include "whisper/decoder_runner.h"
#include "whisper/generation_config.h"
#include "whisper/logits_rules.h"

namespace qm::whisper {

DetectedLanguage detect_language(DecoderRunner& runner, const GenerationConfig& config) {
    if (config.lang_to_id.empty()) throw DecodingError(config.model_name + " names no languages to detect");
    const int start[] = {config.decoder_start_token_id};
    runner.begin(start, 1);
    const auto logits = runner.logits(0);
    std::vector<float> scores;
    std::vector<const std::string*> codes;
    for (const auto& [code, id] : config.lang_to_id) {
        // Ids outside the logits are skipped; the call fails only if no language remains.
        if (id < 0 || static_cast<std::size_t>(id) >= logits.size()) continue;
        scores.push_back(logits[id]);
        codes.push_back(&code);
    }
    if (scores.empty()) throw DecodingError(config.model_name + "'s language tokens lie outside its vocabulary");
    const int best = argmax(scores);
    const float lse = log_sum_exp(scores);
    DetectedLanguage out;
    out.code = *codes[best];
    out.token = config.lang_to_id.at(out.code);
    // A softmax over the languages alone: scores {2, 1} give the first about 0.73.
    out.probability = std::exp(static_cast<double>(scores[best] - lse));
    return out;
}

}  // namespace qm::whisper
