#pragma once

#include <span>
#include <string>
#include <vector>

#include "whisper/decoding.h"

namespace qm::whisper {

class SpeechModel;
class Tokenizer;
struct GenerationConfig;

struct TranscribeOptions {
    std::string language = "en";  // a code, or "auto" to detect it (multilingual models)
    std::string task = "transcribe";
    std::string initial_prompt;  // vocabulary and spelling for the first window
    // Later windows see the text before them as their prompt.
    bool condition_on_previous_text = true;
    // Windows whose kept result still loops give no text.
    bool drop_repetition_loops = true;
    DecodingOptions decoding;
};

struct TranscriptionTiming {
    double encode_ms = 0;  // features and encoder, all windows
    double decode_ms = 0;  // language detection and decoding, all windows
    double total_ms = 0;
    int decoder_steps = 0;
    double audio_seconds = 0;
};

struct Transcription {
    std::string text;  // the windows' texts, trimmed
    std::vector<int> tokens;
    std::string language;
    double language_probability = 1.0;  // 1 when the language was given, not detected
    // Of the windows that gave text: the token-weighted mean log-probability and the
    // highest temperature used; the compression ratio of the whole text; the lowest
    // no-speech probability of all windows.
    double avg_logprob = 0;
    double no_speech_prob = 0;
    double compression_ratio = 0;
    double temperature = 0;
    std::vector<WindowResult> windows;
    TranscriptionTiming timing;
};

// Audio to text: successive 30 s windows, each prompted by the text of the ones before.
// The model, tokenizer and config must outlive it.
class Transcriber {
public:
    static constexpr int sample_rate = 16000;
    static constexpr int window_samples = 30 * sample_rate;

    Transcriber(SpeechModel& model, const Tokenizer& tokenizer, const GenerationConfig& config);

    // 16 kHz mono samples. Throws DecodingError for a request the model cannot serve.
    Transcription transcribe(std::span<const float> samples, const TranscribeOptions& options);

private:
    SpeechModel& _model;
    const Tokenizer& _tokenizer;
    const GenerationConfig& _config;
};

}  // namespace qm::whisper
