#pragma once

#include <span>
#include <string>
#include <vector>

namespace qm::on_device {

// What one pass over an utterance asks of a model.
struct RecognitionRequest {
    std::string language = "en";  // a language code, or "auto" to detect it
    int beam_size = 1;            // 1: greedy
    std::string initial_prompt;   // steers spelling; empty for none
    bool temperature_fallback = true;
    double no_speech_threshold = 0.6;  // above it, with a low log-probability: silence
};

// One pass's text and the figures that tell speech from a hallucination.
struct Recognition {
    std::string text;
    double avg_logprob = 0.0;
    double no_speech_prob = 0.0;
    double compression_ratio = 1.0;
    std::vector<int> tokens;  // the text's tokens, special tokens excluded
};

// A loaded speech model. Called from one thread at a time (the engine's inference worker).
class SpeechRecogniser {
public:
    virtual ~SpeechRecogniser() = default;
    // 16 kHz mono samples in [-1, 1], at most 30 s.
    virtual Recognition transcribe(std::span<const float> samples, const RecognitionRequest& request) = 0;
    // Whether the model knows languages other than English.
    virtual bool multilingual() const = 0;
};

}  // namespace qm::on_device
