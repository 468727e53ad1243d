#pragma once

#include <string>

namespace qm::whisper {

class DecoderRunner;
struct GenerationConfig;

struct DetectedLanguage {
    std::string code;  // "en"
    int token = -1;
    double probability = 0;  // among the model's languages
};

// The most likely language of the runner's audio window: the decoder's scores after the
// start-of-transcript token, restricted to the language tokens. Starts the runner anew.
DetectedLanguage detect_language(DecoderRunner& runner, const GenerationConfig& config);

}  // namespace qm::whisper
