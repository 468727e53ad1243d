#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm::whisper {

// The sizes of one model, as config.json and preprocessor_config.json give them.
struct ModelConfig {
    int d_model = 0;
    int encoder_layers = 0;
    int decoder_layers = 0;
    int encoder_heads = 0;
    int decoder_heads = 0;
    int encoder_ffn = 0;
    int decoder_ffn = 0;
    int num_mel_bins = 0;
    int max_source_positions = 0;  // encoder positions of a full window (after the stride)
    int max_target_positions = 0;
    int vocab_size = 0;

    // The feature extractor's.
    int n_fft = 0;
    int hop_length = 0;
    int sampling_rate = 0;
    int chunk_length = 0;  // seconds in a window
    int n_samples = 0;     // samples in a window
    int n_frames = 0;      // mel frames in a window

    int encoder_head_dim() const { return d_model / encoder_heads; }
    int decoder_head_dim() const { return d_model / decoder_heads; }
};

// Throws ModelError naming the file and the key that is missing or out of range.
ModelConfig parse_model_config(const nlohmann::json& config, const nlohmann::json& preprocessor);
ModelConfig load_model_config(const std::filesystem::path& folder);

// A JSON file of the model folder; throws ModelError when it is missing or not JSON.
nlohmann::json read_json_file(const std::filesystem::path& path);

}  // namespace qm::whisper
