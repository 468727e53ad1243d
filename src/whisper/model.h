#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "whisper/decoder_runner.h"
#include "whisper/encoder.h"
#include "whisper/features.h"
#include "whisper/model_config.h"
#include "whisper/model_weights.h"

namespace qm::whisper {

enum class ComputeType { Float32, Int8 };

// "float32", "int8", or "default" (int8 on the CPU). Throws ModelError for anything else.
ComputeType parse_compute_type(std::string_view name);
const char* compute_type_name(ComputeType type);

// A Whisper model ready to run: immutable, so any number of threads may use it at once.
// The weights of one folder and compute type are loaded once per process and shared by
// every model handle that asks for them while one is alive.
class WhisperModel {
public:
    // Reads config.json, preprocessor_config.json and model.safetensors from `folder` and
    // checks every tensor. threads 0: default_thread_count(). Throws ModelError.
    static std::shared_ptr<const WhisperModel> load(const std::filesystem::path& folder,
                                                     std::string_view compute_type = "default",
                                                     int threads = 0);

    const ModelConfig& config() const { return weights_->config; }
    ComputeType compute_type() const { return weights_->int8 ? ComputeType::Int8 : ComputeType::Float32; }
    int threads() const { return threads_; }
    const ModelWeights& weights() const { return *weights_; }

    // The log-mel features of a window of samples (16 kHz, [-1, 1)): [mel bins × frames].
    std::vector<float> log_mel(std::span<const float> samples, int frames = 0) const;
    // The encoder over features [mel bins × frames]; frames 0: the whole window.
    AudioContext encode(std::span<const float> mel, int frames = 0) const;
    // A decoder for one window's audio context.
    std::unique_ptr<DecoderRunner> decoder(const AudioContext& audio) const;

    WhisperModel(std::shared_ptr<const ModelWeights> weights, int threads);

private:
    std::shared_ptr<const ModelWeights> weights_;
    int threads_;
    FeatureExtractor features_;
};

}  // namespace qm::whisper
