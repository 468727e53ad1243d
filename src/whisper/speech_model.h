#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "whisper/decoder_runner.h"

namespace qm::whisper {

// The model as decoding needs it: one audio window in, a decoder over its encoder output out.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;

    // Features and encoder for one window of at most 30 s of 16 kHz mono samples (padded as
    // the model expects). The runner stays valid while the model lives.
    virtual std::unique_ptr<DecoderRunner> encode(std::span<const float> samples) = 0;
};

struct SpeechModelOptions {
    std::string compute_type = "default";  // "float32", "int8", "default"
    int threads = 0;                       // 0: the library's default
};

// Loads the model in `folder` (config.json, model.safetensors...). Defined beside the model
// code; throws std::runtime_error with a message for the user.
std::unique_ptr<SpeechModel> open_speech_model(const std::filesystem::path& folder, const SpeechModelOptions& options);

}  // namespace qm::whisper
