/*
 * Looks up every tensor the model needs by name, checks its shape against the config and gathers
 * the pointers into one ModelWeights. A small loader builds norms, linear layers and attention
 * blocks from single tensor lookups. In int8 mode it also quantizes linear layers as it goes. The
 * pointers lead into the mapped file or into converted copies, and ModelWeights owns both, so they
 * hold for as long as it lives.
 */
#include "whisper/model_weights.h"

#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// Fills the ModelWeights it refers to, whose file, config and int8 flag must be set before the
// first lookup.
class Loader {
public:
    Loader(ModelWeights& w, int threads) : w_(w), threads_(threads) {}

    // The shape must match exactly, in order and rank: a transposed matrix with the same number of
    // elements is refused. The dtype is checked later, by floats().
    const float* tensor(const std::string& name, std::vector<std::int64_t> shape) {
        const TensorInfo* t = w_.file->find(name);
        if (!t) throw ModelError(w_.file->path().string() + ": tensor " + name + " is missing");
        if (t->shape != shape) {
            throw ModelError(w_.file->path().string() + ": tensor " + name + " has shape " +
                             shape_text(t->shape) + ", the config needs " + shape_text(shape));
        }
        std::vector<float> storage;
        const std::span<const float> values = w_.file->floats(*t, storage);
        // floats() leaves the storage empty when it can hand out a view of the mapping, so there
        // is nothing to keep.
        if (storage.empty()) return values.data();
        // Moving the vector hands over its buffer, and push_back on a deque leaves the earlier
        // elements where they are, so pointers given out before stay valid.
        w_.converted.push_back(std::move(storage));
        return w_.converted.back().data();
    }

    NormWeights norm(const std::string& prefix) {
        const std::int64_t d = w_.config.d_model;
        return {tensor(prefix + ".weight", {d}), tensor(prefix + ".bias", {d})};
    }

    // The stored weight has the outputs as rows, hence {out, in}. Without a bias the pointer stays
    // null and no bias tensor is looked up.
    LinearWeights linear(const std::string& prefix, int in, int out, bool bias = true) {
        LinearWeights l;
        l.in = in;
        l.out = out;
        l.weight = tensor(prefix + ".weight", {out, in});
        if (bias) l.bias = tensor(prefix + ".bias", {out});
        // Quantizing needs the float weight, so it comes after the lookup and before the release
        // of those pages.
        if (w_.int8 && !keep_float_) {
            l.quantized = quantize_rows(l.weight, out, in, threads_);
            // Read no more: the int8 copy serves every product.
            w_.file->release({l.weight, static_cast<std::size_t>(out) * in});
        }
        return l;
    }

    // The key projection has no bias tensor in the file; asking for one would fail the load.
    AttentionWeights attention(const std::string& prefix) {
        const int d = w_.config.d_model;
        return {linear(prefix + ".q_proj", d, d), linear(prefix + ".k_proj", d, d, false),
                linear(prefix + ".v_proj", d, d), linear(prefix + ".out_proj", d, d)};
    }

    // [out × in × 3] as PyTorch stores it → [out × (tap · in + channel)].
    std::vector<float> conv(const std::string& name, int in, int out) {
        const float* w = tensor(name, {out, in, 3});
        std::vector<float> m(static_cast<std::size_t>(out) * 3 * in);
        for (int o = 0; o < out; ++o) {
            for (int c = 0; c < in; ++c) {
                for (int tap = 0; tap < 3; ++tap) {
                    // With 80 input channels, output 0, channel 5 and tap 2 are read from (0 · 80
                    // + 5) · 3 + 2 = 17 and written to (0 · 3 + 2) · 80 + 5 = 165.
                    m[(static_cast<std::size_t>(o) * 3 + tap) * in + c] = w[(static_cast<std::size_t>(o) * in + c) * 3 + tap];
                }
            }
        }
        return m;
    }

    // Layers loaded while this is set stay float32 in an int8 model.
    void keep_float(bool keep) { keep_float_ = keep; }

private:
    ModelWeights& w_;
    int threads_;
    bool keep_float_ = false;
};

}  // namespace

std::unique_ptr<ModelWeights> load_model_weights(std::shared_ptr<const SafetensorsFile> file,
                                                 const ModelConfig& config, bool int8, int threads) {
    auto w = std::make_unique<ModelWeights>();
    w->config = config;
    w->int8 = int8;
    w->file = std::move(file);
    Loader load(*w, threads);
    const int d = config.d_model;
    const std::string enc = "model.encoder.";
    const std::string dec = "model.decoder.";

    w->conv1 = load.conv(enc + "conv1.weight", config.num_mel_bins, d);
    w->conv1_bias = load.tensor(enc + "conv1.bias", {d});
    w->conv2 = load.conv(enc + "conv2.weight", d, d);
    w->conv2_bias = load.tensor(enc + "conv2.bias", {d});
    w->encoder_positions = load.tensor(enc + "embed_positions.weight", {config.max_source_positions, d});
    for (int i = 0; i < config.encoder_layers; ++i) {
        const std::string p = enc + "layers." + std::to_string(i) + ".";
        // This reference holds only until the next emplace_back, which may move the layers, so
        // each pass takes a new one.
        EncoderLayerWeights& l = w->encoder_layers.emplace_back();
        // The first encoder layer works on the convolutions' output, where 8-bit rounding
        // costs the most: alone it moved tiny's encoder output by 4-6 % (every later layer
        // 1 % or less), and its four d × d products and two MLP products are a small share
        // of the encoder's time.
        load.keep_float(i == 0);
        l.attention_norm = load.norm(p + "self_attn_layer_norm");
        l.attention = load.attention(p + "self_attn");
        l.mlp_norm = load.norm(p + "final_layer_norm");
        l.fc1 = load.linear(p + "fc1", d, config.encoder_ffn);
        l.fc2 = load.linear(p + "fc2", config.encoder_ffn, d);
        // The decoder loop never sets the flag itself. In a model with a single encoder layer,
        // this reset is what lets the decoder's layers be quantized.
        load.keep_float(false);
    }
    w->encoder_norm = load.norm(enc + "layer_norm");

    w->token_embedding = load.tensor(dec + "embed_tokens.weight", {config.vocab_size, d});
    w->decoder_positions = load.tensor(dec + "embed_positions.weight", {config.max_target_positions, d});
    for (int i = 0; i < config.decoder_layers; ++i) {
        const std::string p = dec + "layers." + std::to_string(i) + ".";
        DecoderLayerWeights& l = w->decoder_layers.emplace_back();
        l.self_norm = load.norm(p + "self_attn_layer_norm");
        l.self_attention = load.attention(p + "self_attn");
        l.cross_norm = load.norm(p + "encoder_attn_layer_norm");
        l.cross_attention = load.attention(p + "encoder_attn");
        l.mlp_norm = load.norm(p + "final_layer_norm");
        l.fc1 = load.linear(p + "fc1", d, config.decoder_ffn);
        l.fc2 = load.linear(p + "fc2", config.decoder_ffn, d);
    }
    w->decoder_norm = load.norm(dec + "layer_norm");

    w->output.in = d;
    w->output.out = config.vocab_size;
    // The output projection has no tensor of its own: it reuses the embedding, whose [vocab ×
    // d_model] shape is already [out × in]. Its bias stays null.
    w->output.weight = w->token_embedding;
    if (int8) {
        // Quantized here because the tensor was loaded as a plain embedding and never went through
        // linear(). The float pointer stays in use for token lookups.
        w->output.quantized = quantize_rows(w->token_embedding, config.vocab_size, d, threads);
        // The embedding's rows are read one token at a time from here on.
        w->file->release({w->token_embedding, static_cast<std::size_t>(config.vocab_size) * d});
    }
    return w;
}

}  // namespace qm::whisper
