/*
 * Reads the two JSON files of a model folder into one checked set of sizes. The main config's keys
 * are required, while the preprocessor's have fallbacks, some derived from values read before
 * them. Each size is range-checked as it is read, then the sizes are checked against each other,
 * so a mismatch stops the load before the tensors are opened.
 */
#include "whisper/model_config.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

// Sizes far beyond any published model are refused: they would only make a hostile config
// allocate without bound.
constexpr long long kMaxSize = 1 << 20;

// Floats such as 80.0 are refused along with strings and null. An unsigned value too big for long
// long turns negative in the conversion and fails the lower bound. The limits used here all fit an
// int, so the final cast loses nothing.
int read_size(const nlohmann::json& j, const char* file, const char* key, long long max = kMaxSize) {
    const auto it = j.find(key);
    if (it == j.end()) throw ModelError(std::string(file) + ": \"" + key + "\" is missing");
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > max) {
        throw ModelError(std::string(file) + ": \"" + key + "\" is not a size (" + it->dump() + ")");
    }
    return static_cast<int>(it->get<long long>());
}

// Only an absent key takes the fallback; a key that is present with a bad value, null included,
// still throws.
int read_size_or(const nlohmann::json& j, const char* file, const char* key, int fallback) {
    return j.contains(key) ? read_size(j, file, key) : fallback;
}

}  // namespace

nlohmann::json read_json_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError(path.string() + ": cannot be read");
    std::stringstream text;
    // An empty file leaves the text empty, which the parser rejects, so it is reported as not
    // JSON.
    text << in.rdbuf();
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw ModelError(path.string() + ": not JSON (" + e.what() + ")");
    }
}

ModelConfig parse_model_config(const nlohmann::json& config, const nlohmann::json& preprocessor) {
    constexpr const char* kConfig = "config.json";
    constexpr const char* kPre = "preprocessor_config.json";
    if (!config.is_object()) throw ModelError("config.json: not an object");
    if (!preprocessor.is_object()) throw ModelError("preprocessor_config.json: not an object");
    ModelConfig c;
    c.d_model = read_size(config, kConfig, "d_model");
    c.encoder_layers = read_size(config, kConfig, "encoder_layers", 256);
    c.decoder_layers = read_size(config, kConfig, "decoder_layers", 256);
    c.encoder_heads = read_size(config, kConfig, "encoder_attention_heads", 1024);
    c.decoder_heads = read_size(config, kConfig, "decoder_attention_heads", 1024);
    c.encoder_ffn = read_size(config, kConfig, "encoder_ffn_dim");
    c.decoder_ffn = read_size(config, kConfig, "decoder_ffn_dim");
    c.num_mel_bins = read_size(config, kConfig, "num_mel_bins", 1024);
    c.max_source_positions = read_size(config, kConfig, "max_source_positions");
    c.max_target_positions = read_size(config, kConfig, "max_target_positions");
    c.vocab_size = read_size(config, kConfig, "vocab_size");
    // The head dimensions come from integer division, so a remainder would silently drop channels:
    // 384 over 6 heads gives 64 exactly, 384 over 5 is refused. The heads are at least 1 by now,
    // so the modulo cannot divide by zero.
    if (c.d_model % c.encoder_heads != 0 || c.d_model % c.decoder_heads != 0) {
        throw ModelError("config.json: d_model " + std::to_string(c.d_model) +
                         " is not a multiple of the attention heads");
    }

    c.n_fft = read_size_or(preprocessor, kPre, "n_fft", 400);
    c.hop_length = read_size_or(preprocessor, kPre, "hop_length", 160);
    c.sampling_rate = read_size_or(preprocessor, kPre, "sampling_rate", 16000);
    c.chunk_length = read_size_or(preprocessor, kPre, "chunk_length", 30);
    c.n_samples = read_size_or(preprocessor, kPre, "n_samples", c.chunk_length * c.sampling_rate);
    // 480000 samples with a hop of 160 make 3000 frames, which fit 1500 encoder positions. A
    // derived count does not pass through read_size, but a zero would fail the comparison with the
    // positions below.
    c.n_frames = read_size_or(preprocessor, kPre, "nb_max_frames", c.n_samples / c.hop_length);
    const int feature_size = read_size_or(preprocessor, kPre, "feature_size", c.num_mel_bins);
    if (feature_size != c.num_mel_bins) {
        throw ModelError("preprocessor_config.json: feature_size " + std::to_string(feature_size) +
                         " differs from config.json's num_mel_bins " + std::to_string(c.num_mel_bins));
    }
    if (c.n_fft < 2 || c.n_fft % 2 != 0) throw ModelError("preprocessor_config.json: n_fft must be even");
    // The second convolution halves the frames into the encoder's positions.
    if (c.n_frames != 2 * c.max_source_positions) {
        throw ModelError("preprocessor_config.json: " + std::to_string(c.n_frames) +
                         " frames do not make config.json's " +
                         std::to_string(c.max_source_positions) + " encoder positions");
    }
    return c;
}

ModelConfig load_model_config(const std::filesystem::path& folder) {
    // Both files must exist, even though each preprocessor key has a fallback.
    return parse_model_config(read_json_file(folder / "config.json"),
                              read_json_file(folder / "preprocessor_config.json"));
}

}  // namespace qm::whisper
