#pragma once

// The speech model the transcriber drives, over the model handle: features, encoder, then a
// decoder for the window. Header-only: only the targets that link qm_whisper include it.
#include "whisper/model.h"
#include "whisper/speech_model.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace qm::test {

class WhisperSpeechModel final : public whisper::SpeechModel {
public:
    WhisperSpeechModel(const std::filesystem::path& folder, const std::string& compute_type, int threads)
        : model_(whisper::WhisperModel::load(folder, compute_type, threads)) {}

    std::unique_ptr<whisper::DecoderRunner> encode(std::span<const float> samples) override {
        const auto mel = model_->log_mel(samples);
        return model_->decoder(model_->encode(mel));
    }

    const whisper::WhisperModel& model() const { return *model_; }

private:
    std::shared_ptr<const whisper::WhisperModel> model_;
};

}  // namespace qm::test
