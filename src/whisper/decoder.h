#pragma once

#include <memory>
#include <span>
#include <vector>

#include "whisper/decoder_runner.h"
#include "whisper/encoder.h"
#include "whisper/kernels.h"
#include "whisper/model_weights.h"

namespace qm::whisper {

// The decoder of one window. Its cross-attention keys and values are computed from the
// audio context once, on construction; begin() sizes every buffer, so step() allocates
// nothing. Not thread-safe: one decoding at a time.
class WhisperDecoder final : public DecoderRunner {
public:
    WhisperDecoder(std::shared_ptr<const ModelWeights> weights, const AudioContext& audio, int threads);

    int vocab_size() const override { return config().vocab_size; }
    int max_length() const override { return config().max_target_positions; }
    void begin(std::span<const int> prefix, int beams, int keep_position = -1) override;
    std::span<const float> logits(int beam) const override;
    std::span<const float> position_logits() const override;
    void step(std::span<const int> source, std::span<const int> tokens) override;

    // Tokens each hypothesis holds so far.
    int length() const { return length_; }

private:
    const ModelConfig& config() const { return weights_->config; }
    void reserve(int beams, int rows);
    // Runs `rows` tokens through the layers: the prefix of slot 0 at positions 0 … rows − 1
    // (prefix = true), or one token per beam at position length_.
    void run_layers(std::span<const int> tokens, bool prefix);
    void self_attention_step(int layer);
    void assign_slots(std::span<const int> source);
    float* cache_row(std::vector<float>& cache, int slot, int position);

    std::shared_ptr<const ModelWeights> weights_;
    int threads_;
    int positions_;  // audio context rows
    std::vector<std::vector<float>> cross_k_, cross_v_;  // per layer [positions × d]

    int beams_ = 0;
    int length_ = 0;
    int slot_capacity_ = 0;
    int row_capacity_ = 0;
    // Self-attention keys and values per layer, [slot][position][d]. Beams point at slots;
    // a slot that two beams share after a reorder is copied once, for the second.
    std::vector<std::vector<float>> self_k_, self_v_;
    std::vector<int> slot_of_, next_slot_of_, slot_users_;
    std::vector<float> x_, norm_, q_, k_, v_, attended_, projected_, hidden_, last_;
    std::vector<float> logits_, position_logits_;
    Int8Scratch scratch_;
    AttentionScratch attention_scratch_;
};

}  // namespace qm::whisper
