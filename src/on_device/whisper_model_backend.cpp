/*
 * Connects the Whisper code and the model store to the interfaces of the on-device engine. The
 * backend resolves a model name to a folder, then loads that folder into a recogniser, which keeps
 * the model, tokenizer, generation settings and transcriber together. Each request is translated
 * into transcriber options and the result copied back into the engine's own type. Errors of the
 * model store are translated too, so callers need not know its exception type.
 */
#include "on_device/model_backend.h"

#include "model_store/model_store.h"
#include "whisper/generation_config.h"
#include "whisper/model.h"
#include "whisper/speech_model.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"

namespace qm::on_device {
namespace {

// One 30 s window through the features and the encoder, for the transcriber.
class WindowModel final : public whisper::SpeechModel {
public:
    explicit WindowModel(std::shared_ptr<const whisper::WhisperModel> model) : model_(std::move(model)) {}

    std::unique_ptr<whisper::DecoderRunner> encode(std::span<const float> samples) override {
        const auto mel = model_->log_mel(samples);
        return model_->decoder(model_->encode(mel));
    }

private:
    std::shared_ptr<const whisper::WhisperModel> model_;
};

// Members are built in the order of their declaration, not of the initialiser list: config_ needs
// the loaded tokenizer_, and transcriber_ takes the other three, so it must stay last.
class WhisperRecogniser final : public SpeechRecogniser {
public:
    WhisperRecogniser(const std::filesystem::path& folder, const std::string& compute_type, int threads)
        : window_(whisper::WhisperModel::load(folder, compute_type, threads)),
          tokenizer_(whisper::Tokenizer::load(folder)),
          config_(whisper::GenerationConfig::load(folder, tokenizer_)),
          transcriber_(window_, tokenizer_, config_) {}

    Recognition transcribe(std::span<const float> samples, const RecognitionRequest& request) override {
        whisper::TranscribeOptions options;
        options.language = request.language;
        options.initial_prompt = request.initial_prompt;
        options.condition_on_previous_text = false;  // one utterance, at most one window
        // Zero or a negative beam size becomes 1, which is greedy decoding.
        options.decoding.beam_size = std::max(request.beam_size, 1);
        options.decoding.no_speech_threshold = request.no_speech_threshold;
        // A single temperature leaves nothing to fall back to; otherwise the default list stays in
        // force.
        if (!request.temperature_fallback) options.decoding.temperatures = {0.0};
        const whisper::Transcription t = transcriber_.transcribe(samples, options);
        // Filled by position: three neighbouring fields are doubles, so a changed order would
        // still compile but mix up the figures.
        return Recognition{t.text, t.avg_logprob, t.no_speech_prob, t.compression_ratio, t.tokens};
    }

    bool multilingual() const override { return config_.is_multilingual; }

private:
    WindowModel window_;
    whisper::Tokenizer tokenizer_;
    whisper::GenerationConfig config_;
    whisper::Transcriber transcriber_;
};

class WhisperModelBackend final : public ModelBackend {
public:
    std::filesystem::path resolve(const std::string& name, const ResolveOptions& options) override {
        model_store::ResolveOptions store;
        // Set only when the caller wants progress, since calling an empty std::function throws.
        if (options.progress) {
            // Holds options by reference, so this callback must not be used after resolve()
            // returns.
            store.progress = [&](const model_store::DownloadProgress& p) {
                options.progress(Progress{p.file, p.done, p.total});
            };
        }
        store.cancelled = options.cancelled;
        store.allow_download = options.allow_download;
        try {
            return model_store::resolve_model(name, store);
        } catch (const model_store::ModelStoreError& e) {
            const std::string what = e.what();
            // The kind of failure is recognised by its wording alone, so this text must match the
            // store's message. Other store errors become a plain runtime_error.
            if (what.find("is not on the hub") != std::string::npos) throw NotOnHub(what);
            throw std::runtime_error(what);
        }
    }

    std::shared_ptr<SpeechRecogniser> load(const std::filesystem::path& folder, const std::string& compute_type,
                                           int threads) override {
        return std::make_shared<WhisperRecogniser>(folder, compute_type, threads);
    }
};

}  // namespace

std::shared_ptr<ModelBackend> whisper_model_backend() { return std::make_shared<WhisperModelBackend>(); }

}  // namespace qm::on_device
