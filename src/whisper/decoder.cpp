/*
 * Runs a transformer decoder token by token for several beams over one audio context. The
 * constructor projects the audio once per layer for cross-attention; begin() runs a shared prefix
 * into slot 0 of the self-attention cache; each step() then adds one token per beam. Both go
 * through run_layers(), which leaves unnormalised hidden states in x_, and then apply the final
 * norm and output projection to fill logits_. slot_of_ maps beams to cache slots, and length_ is
 * the number of cached positions, so begin() has to come before step().
 */
#include "whisper/decoder.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "whisper/linear.h"
#include "whisper/model_error.h"

namespace qm::whisper {

WhisperDecoder::WhisperDecoder(std::shared_ptr<const ModelWeights> weights, const AudioContext& audio,
                               int threads)
    : weights_(std::move(weights)), threads_(threads), positions_(audio.positions) {
    const ModelConfig& c = config();
    const int d = c.d_model;
    if (audio.width != d || audio.positions < 1 || audio.positions > c.max_source_positions ||
        audio.states.size() != static_cast<std::size_t>(audio.positions) * d) {
        throw ModelError("decoder: the audio context does not come from this model");
    }
    const std::size_t pd = static_cast<std::size_t>(positions_) * d;
    Int8Scratch scratch;
    scratch.reserve(positions_, d, d);
    // The audio stays the same for the decoder's whole life, so these keys and values are computed
    // here and reused by each later pass instead of being projected again for every token.
    for (const DecoderLayerWeights& l : weights_->decoder_layers) {
        auto& k = cross_k_.emplace_back(pd);
        auto& v = cross_v_.emplace_back(pd);
        linear(threads_, audio.states.data(), d, positions_, l.cross_attention.k, k.data(), d, scratch);
        linear(threads_, audio.states.data(), d, positions_, l.cross_attention.v, v.data(), d, scratch);
    }
}

// Cache and row buffers only grow, so a later begin() of the same or smaller size reuses them.
// Growing the cache discards its contents, which is harmless only because begin() calls this
// before it runs the prefix.
void WhisperDecoder::reserve(int beams, int rows) {
    const ModelConfig& c = config();
    const int d = c.d_model;
    // A step runs one row per beam, so a short prefix must not leave the row buffers smaller than
    // the beam count.
    rows = std::max(rows, beams);
    if (beams > slot_capacity_) {
        const std::size_t per_layer = static_cast<std::size_t>(beams) * c.max_target_positions * d;
        self_k_.assign(c.decoder_layers, std::vector<float>(per_layer));
        self_v_.assign(c.decoder_layers, std::vector<float>(per_layer));
        slot_capacity_ = beams;
    }
    if (rows > row_capacity_) {
        const std::size_t rd = static_cast<std::size_t>(rows) * d;
        for (auto* b : {&x_, &norm_, &q_, &k_, &v_, &attended_, &projected_}) b->resize(rd);
        hidden_.resize(static_cast<std::size_t>(rows) * c.decoder_ffn);
        row_capacity_ = rows;
    }
    last_.resize(static_cast<std::size_t>(2) * d);
    // At least two rows, because begin() may project two positions even for a single beam.
    logits_.resize(static_cast<std::size_t>(std::max(beams, 2)) * c.vocab_size);
    position_logits_.resize(c.vocab_size);
    slot_of_.resize(beams);
    next_slot_of_.resize(beams);
    slot_users_.resize(beams);
    // Covers the projections inside a layer: d to d, d to the feed-forward width, and back.
    const int widest = std::max({d, c.decoder_ffn});
    scratch_.reserve(rows, widest, widest);
    scratch_.reserve(std::max(beams, 2), d, c.vocab_size);  // the output projection
    // The longest key list is either a full hypothesis or the whole audio context.
    attention_scratch_.reserve(threads_, std::max(c.max_target_positions, positions_));
}

// A slot is a block of max_target_positions rows of d_model floats. With 448 positions and a width
// of 384, slot 1, position 2 starts at float (448 + 2) × 384 = 172800.
float* WhisperDecoder::cache_row(std::vector<float>& cache, int slot, int position) {
    const ModelConfig& c = config();
    return cache.data() + (static_cast<std::size_t>(slot) * c.max_target_positions + position) * c.d_model;
}

void WhisperDecoder::begin(std::span<const int> prefix, int beams, int keep_position) {
    const ModelConfig& c = config();
    // A prefix that filled every position would leave no room for a step, so it must be at least
    // one token shorter. These checks run before any state changes, so a refused call leaves the
    // previous hypotheses usable.
    if (prefix.empty() || static_cast<int>(prefix.size()) >= c.max_target_positions) {
        throw ModelError("decoder: a prefix of " + std::to_string(prefix.size()) + " tokens (1 to " +
                         std::to_string(c.max_target_positions - 1) + ")");
    }
    if (beams < 1 || beams > 64) throw ModelError("decoder: " + std::to_string(beams) + " beams");
    for (const int t : prefix) {
        if (t < 0 || t >= c.vocab_size) {
            throw ModelError("decoder: token " + std::to_string(t) + " outside the vocabulary");
        }
    }
    const int rows = static_cast<int>(prefix.size());
    reserve(beams, rows);
    beams_ = beams;
    length_ = 0;
    std::fill(slot_of_.begin(), slot_of_.end(), 0);  // every beam shares the prefix's slot
    run_layers(prefix, true);

    // Logits only where they are read: after the last token, and after the kept one.
    const int d = c.d_model;
    const std::size_t vocab = c.vocab_size;
    // A position outside the prefix, such as -1, means none is kept, and position_logits() then
    // reads as zeros.
    const bool keep = keep_position >= 0 && keep_position < rows;
    std::copy_n(x_.data() + static_cast<std::size_t>(rows - 1) * d, d, last_.data());
    if (keep) std::copy_n(x_.data() + static_cast<std::size_t>(keep_position) * d, d, last_.data() + d);
    const int m = keep ? 2 : 1;
    layer_norm(threads_, last_.data(), d, m, d, weights_->decoder_norm.gamma,
               weights_->decoder_norm.beta, norm_.data(), d);
    linear(threads_, norm_.data(), d, m, weights_->output, logits_.data(), c.vocab_size, scratch_);
    if (keep) {
        // Must happen before the first row is copied to the other beams, since beam 1's row is
        // where the kept logits were just written.
        std::copy_n(logits_.data() + vocab, vocab, position_logits_.data());
    } else {
        std::fill(position_logits_.begin(), position_logits_.end(), 0.0f);
    }
    for (int b = 1; b < beams_; ++b) std::copy_n(logits_.data(), vocab, logits_.data() + b * vocab);
    length_ = rows;
}

// The span points into logits_, so the next begin() or step() changes what it shows.
std::span<const float> WhisperDecoder::logits(int beam) const {
    if (beam < 0 || beam >= beams_) throw ModelError("decoder: no beam " + std::to_string(beam));
    const std::size_t vocab = config().vocab_size;
    return {logits_.data() + beam * vocab, vocab};
}

std::span<const float> WhisperDecoder::position_logits() const {
    return {position_logits_.data(), static_cast<std::size_t>(config().vocab_size)};
}

// Gives each beam a slot of its own that holds its source's history. With slots {0, 1, 2} and
// sources {1, 1, 0}, the beams first want {1, 1, 0}; slot 2 has no user, so beam 0 gets a copy of
// slot 1 there, and the result is {2, 1, 0}. A beam that is its source's only successor changes
// slot without copying.
void WhisperDecoder::assign_slots(std::span<const int> source) {
    // Each beam takes its source's slot; a slot taken twice is copied for the later ones into
    // slots nobody uses any more. There are always enough: beams ≤ slots.
    for (int b = 0; b < beams_; ++b) next_slot_of_[b] = slot_of_[source[b]];
    std::fill(slot_users_.begin(), slot_users_.end(), 0);
    for (int b = 0; b < beams_; ++b) ++slot_users_[next_slot_of_[b]];
    // Can move forward only: a count drops only while it is above one, so a slot passed as used
    // stays used.
    int free_slot = 0;
    // Copies just the filled positions; the new token's row is written later by run_layers().
    const std::size_t bytes = static_cast<std::size_t>(length_) * config().d_model * sizeof(float);
    for (int b = 0; b < beams_; ++b) {
        int& slot = next_slot_of_[b];
        if (slot_users_[slot] <= 1) continue;
        // Earlier sharers move away and the last one keeps the slot, whose contents stay intact
        // because copies go only to slots without users.
        --slot_users_[slot];
        while (slot_users_[free_slot] != 0) ++free_slot;
        slot_users_[free_slot] = 1;
        for (std::size_t l = 0; l < self_k_.size(); ++l) {
            std::memcpy(cache_row(self_k_[l], free_slot, 0), cache_row(self_k_[l], slot, 0), bytes);
            std::memcpy(cache_row(self_v_[l], free_slot, 0), cache_row(self_v_[l], slot, 0), bytes);
        }
        slot = free_slot;
    }
    slot_of_.swap(next_slot_of_);
}

void WhisperDecoder::step(std::span<const int> source, std::span<const int> tokens) {
    const ModelConfig& c = config();
    if (beams_ == 0) throw ModelError("decoder: step() before begin()");
    if (static_cast<int>(source.size()) != beams_ || static_cast<int>(tokens.size()) != beams_) {
        throw ModelError("decoder: a step for " + std::to_string(tokens.size()) + " beams of " +
                         std::to_string(beams_));
    }
    if (length_ >= c.max_target_positions) {
        throw ModelError("decoder: the hypotheses are full (" + std::to_string(length_) + " tokens)");
    }
    // All beams are checked before assign_slots() rearranges the cache, so a bad index or token
    // leaves the state as it was.
    for (int b = 0; b < beams_; ++b) {
        if (source[b] < 0 || source[b] >= beams_) throw ModelError("decoder: no source beam " + std::to_string(source[b]));
        if (tokens[b] < 0 || tokens[b] >= c.vocab_size) {
            throw ModelError("decoder: token " + std::to_string(tokens[b]) + " outside the vocabulary");
        }
    }
    // Has to precede run_layers(), which writes each beam's new key and value into its slot; two
    // beams still sharing one would overwrite each other at the same position.
    assign_slots(source);
    run_layers(tokens, false);
    const int d = c.d_model;
    layer_norm(threads_, x_.data(), d, beams_, d, weights_->decoder_norm.gamma,
               weights_->decoder_norm.beta, norm_.data(), d);
    linear(threads_, norm_.data(), d, beams_, weights_->output, logits_.data(), c.vocab_size, scratch_);
    // Raised last, because until here length_ is the position of the token being added.
    ++length_;
}

void WhisperDecoder::self_attention_step(int layer) {
    const ModelConfig& c = config();
    const int d = c.d_model;
    const int head_dim = c.decoder_head_dim();
    const int heads = c.decoder_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    // One task is one head of one beam: with 6 heads, task 13 is head 1 of beam 2. Tasks write
    // separate parts of attended_, so they need no locking.
    const int tasks = beams_ * heads;
    // Includes the current token, whose key and value run_layers() has already stored at length_.
    const int keys = length_ + 1;
    // The score buffer is cut into equal parts, one for each thread.
    const std::size_t stride = attention_scratch_.scores.size() / threads_;
    std::vector<float>& kc = self_k_[layer];
    std::vector<float>& vc = self_v_[layer];
#pragma omp parallel for num_threads(std::min(threads_, tasks)) schedule(static)
    for (int task = 0; task < tasks; ++task) {
        const int b = task / heads;
        const std::size_t col = static_cast<std::size_t>(task % heads) * head_dim;
        float* scores = attention_scratch_.scores.data() + omp_get_thread_num() * stride;
        attend_head(q_.data() + static_cast<std::size_t>(b) * d + col, d,
                    cache_row(kc, slot_of_[b], 0) + col, d, cache_row(vc, slot_of_[b], 0) + col, d,
                    attended_.data() + static_cast<std::size_t>(b) * d + col, d, 1, keys, head_dim,
                    scale, -1, scores);
    }
}

// For a prefix, the rows are successive positions of one hypothesis; for a step, they are
// different beams at the same position, length_. This is why a prefix can attend across its own
// rows, while a step needs self_attention_step() to look up each beam's cached history.
void WhisperDecoder::run_layers(std::span<const int> tokens, bool prefix) {
    const ModelConfig& c = config();
    const ModelWeights& w = *weights_;
    const int d = c.d_model;
    const int rows = static_cast<int>(tokens.size());
    const int ffn = c.decoder_ffn;
    const int head_dim = c.decoder_head_dim();
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    const std::size_t rd = static_cast<std::size_t>(rows) * d;

    for (int r = 0; r < rows; ++r) {
        const int position = prefix ? r : length_;
        const float* token = w.token_embedding + static_cast<std::size_t>(tokens[r]) * d;
        const float* place = w.decoder_positions + static_cast<std::size_t>(position) * d;
        float* row = x_.data() + static_cast<std::size_t>(r) * d;
        for (int i = 0; i < d; ++i) row[i] = token[i] + place[i];
    }

    for (std::size_t li = 0; li < w.decoder_layers.size(); ++li) {
        const DecoderLayerWeights& l = w.decoder_layers[li];
        const int layer = static_cast<int>(li);
        // Each sublayer reads the normalised copy in norm_ and adds its result to x_, which
        // carries the running sum through the layers.
        layer_norm(threads_, x_.data(), d, rows, d, l.self_norm.gamma, l.self_norm.beta, norm_.data(), d);
        linear(threads_, norm_.data(), d, rows, l.self_attention.q, q_.data(), d, scratch_);
        if (prefix) {
            // Keys and values go straight into slot 0 of the cache.
            linear(threads_, norm_.data(), d, rows, l.self_attention.k, cache_row(self_k_[li], 0, 0), d, scratch_);
            linear(threads_, norm_.data(), d, rows, l.self_attention.v, cache_row(self_v_[li], 0, 0), d, scratch_);
            attention(threads_, q_.data(), d, cache_row(self_k_[li], 0, 0), d, cache_row(self_v_[li], 0, 0), d,
                      attended_.data(), d, rows, rows, c.decoder_heads, head_dim, scale, 0,
                      attention_scratch_);
        } else {
            linear(threads_, norm_.data(), d, rows, l.self_attention.k, k_.data(), d, scratch_);
            linear(threads_, norm_.data(), d, rows, l.self_attention.v, v_.data(), d, scratch_);
            // Rows are in beam order but slots are not, so the new keys and values are computed
            // side by side and then scattered to the slots.
            for (int b = 0; b < rows; ++b) {
                std::copy_n(k_.data() + static_cast<std::size_t>(b) * d, d, cache_row(self_k_[li], slot_of_[b], length_));
                std::copy_n(v_.data() + static_cast<std::size_t>(b) * d, d, cache_row(self_v_[li], slot_of_[b], length_));
            }
            self_attention_step(layer);
        }
        linear(threads_, attended_.data(), d, rows, l.self_attention.out, projected_.data(), d, scratch_);
        add_to(threads_, x_.data(), projected_.data(), rd);

        layer_norm(threads_, x_.data(), d, rows, d, l.cross_norm.gamma, l.cross_norm.beta, norm_.data(), d);
        linear(threads_, norm_.data(), d, rows, l.cross_attention.q, q_.data(), d, scratch_);
        // Every row attends to the same audio keys and values, so beams need no copies of them and
        // prefix and step share this call.
        attention(threads_, q_.data(), d, cross_k_[li].data(), d, cross_v_[li].data(), d, attended_.data(), d,
                  rows, positions_, c.decoder_heads, head_dim, scale, -1, attention_scratch_);
        linear(threads_, attended_.data(), d, rows, l.cross_attention.out, projected_.data(), d, scratch_);
        add_to(threads_, x_.data(), projected_.data(), rd);

        layer_norm(threads_, x_.data(), d, rows, d, l.mlp_norm.gamma, l.mlp_norm.beta, norm_.data(), d);
        linear(threads_, norm_.data(), d, rows, l.fc1, hidden_.data(), ffn, scratch_);
        bias_gelu(threads_, hidden_.data(), ffn, rows, ffn, nullptr);
        linear(threads_, hidden_.data(), ffn, rows, l.fc2, projected_.data(), d, scratch_);
        add_to(threads_, x_.data(), projected_.data(), rd);
    }
}

}  // namespace qm::whisper
