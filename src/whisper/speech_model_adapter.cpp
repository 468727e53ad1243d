#include "whisper/speech_model.h"

#include "whisper/model.h"

namespace qm::whisper {

namespace {

// The transcriber's view of the model: samples in, a decoder over their window out. The
// decoder computes the cross-attention keys and values from the encoder output when it is
// built, so the encoder output need not outlive this call.
class LoadedSpeechModel final : public SpeechModel {
public:
    explicit LoadedSpeechModel(std::shared_ptr<const WhisperModel> model) : model_(std::move(model)) {}

    std::unique_ptr<DecoderRunner> encode(std::span<const float> samples) override {
        const auto mel = model_->log_mel(samples);
        return model_->decoder(model_->encode(mel));
    }

private:
    std::shared_ptr<const WhisperModel> model_;
};

}  // namespace

std::unique_ptr<SpeechModel> open_speech_model(const std::filesystem::path& folder,
                                               const SpeechModelOptions& options) {
    return std::make_unique<LoadedSpeechModel>(
        WhisperModel::load(folder, options.compute_type, options.threads));
}

}  // namespace qm::whisper
