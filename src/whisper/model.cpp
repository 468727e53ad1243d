/*
 * Turns a model folder into a shared, immutable handle that extracts features, runs the encoder
 * and makes decoders. Loading parses the compute type, settles the thread count, then takes the
 * weights from a process-wide cache or reads them. From there data goes from samples through
 * log_mel to encode, and the resulting audio context goes to a decoder.
 */
#include "whisper/model.h"

#include <map>
#include <mutex>
#include <string>

#include "whisper/compute.h"
#include "whisper/decoder.h"
#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

// Weights alive somewhere in the process, by folder and compute type. Loading happens
// under the lock, so two engines asking at once load once.
std::shared_ptr<const ModelWeights> shared_weights(const std::filesystem::path& folder, ComputeType type,
                                                   int threads) {
    static std::mutex mutex;
    // Weak pointers let the weights be freed with their last user. The entry then stays as an
    // expired slot, which the next load of that key refills; a load that throws leaves the slot
    // empty, so a later call tries again.
    static std::map<std::pair<std::string, ComputeType>, std::weak_ptr<const ModelWeights>> cache;
    std::error_code ec;
    // Resolves relative paths and symlinks so that two spellings of one folder share an entry.
    std::filesystem::path key = std::filesystem::weakly_canonical(folder, ec);
    if (ec) key = folder;
    const std::lock_guard lock(mutex);
    auto& slot = cache[{key.string(), type}];
    if (auto alive = slot.lock()) return alive;
    const ModelConfig config = load_model_config(folder);
    auto file = std::make_shared<const SafetensorsFile>(folder / "model.safetensors");
    std::shared_ptr<const ModelWeights> weights =
        load_model_weights(std::move(file), config, type == ComputeType::Int8, threads);
    slot = weights;
    return weights;
}

}  // namespace

ComputeType parse_compute_type(std::string_view name) {
    if (name == "float32") return ComputeType::Float32;
    if (name == "int8" || name == "default") return ComputeType::Int8;
    throw ModelError("compute type \"" + std::string(name) + "\": use float32, int8 or default");
}

const char* compute_type_name(ComputeType type) {
    return type == ComputeType::Int8 ? "int8" : "float32";
}

std::shared_ptr<const WhisperModel> WhisperModel::load(const std::filesystem::path& folder,
                                                       std::string_view compute_type, int threads) {
    const ComputeType type = parse_compute_type(compute_type);
    const Compute compute(threads);
    return std::make_shared<const WhisperModel>(shared_weights(folder, type, compute.threads()),
                                                compute.threads());
}

// `weights` must not be null: features_ is built from its config, which works because weights_ is
// declared, and so initialised, first.
WhisperModel::WhisperModel(std::shared_ptr<const ModelWeights> weights, int threads)
    : weights_(std::move(weights)), threads_(Compute(threads).threads()), features_(weights_->config) {}

std::vector<float> WhisperModel::log_mel(std::span<const float> samples, int frames) const {
    return features_.compute(samples, threads_, frames);
}

AudioContext WhisperModel::encode(std::span<const float> mel, int frames) const {
    if (frames == 0) frames = config().n_frames;
    return run_encoder(*weights_, mel, frames, threads_);
}

std::unique_ptr<DecoderRunner> WhisperModel::decoder(const AudioContext& audio) const {
    return std::make_unique<WhisperDecoder>(weights_, audio, threads_);
}

}  // namespace qm::whisper
