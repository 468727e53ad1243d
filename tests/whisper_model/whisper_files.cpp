/*
 * Supplies the real model, the speech and the small synthetic models that the tests run on, and
 * turns token ids back into words to compare. Speech goes from espeak-ng through sox into a WAV
 * file, which is then parsed into floats. The random model is a map of tensors that a test may
 * alter before it is serialised next to its JSON configs. A failed download or synthesis comes
 * back as an empty path or empty samples, so callers check for that before going on.
 */
#include "whisper_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/files.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// True only if the shell ran the command and it exited with status 0. Quoting is the caller's
// part.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// /proc/self/exe is the running test binary, so the default folder sits beside it whatever the
// working directory.
fs::path models_root() {
    if (const char* dir = std::getenv("QM_WHISPER_MODELS")) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path() / "whisper_models";
}

std::uint16_t to_half(float f) {
    // Round to nearest even through the float's bits; the tests' values are normal or zero.
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    // Moves the exponent from the float's bias of 127 to the half's 15: 1.0f is stored with 127,
    // which becomes 15 and gives 0x3c00.
    const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    // Values too small for a normal half become a zero that keeps its sign; subnormal halves are
    // not produced.
    if ((x & 0x7fffffff) == 0 || exponent <= 0) return static_cast<std::uint16_t>(sign);
    std::uint32_t mantissa = x & 0x7fffff;
    std::uint32_t h = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1fff;
    // The 13 dropped bits are compared with their midpoint, 0x1000, and a tie goes to the even
    // neighbour. A carry out of the mantissa runs into the exponent, as it should: 0x3fffffff,
    // just under 2, gives 0x3fff and then 0x4000, which is 2.0.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return static_cast<std::uint16_t>(h);
}

std::uint16_t to_bf16(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t rest = x & 0xffff;
    std::uint32_t b = x >> 16;
    // bfloat16 keeps the float's exponent, so only the lower 16 bits need rounding. On a tie,
    // 0x3f808000 stays at the even 0x3f80 and 0x3f818000 goes up to 0x3f82.
    if (rest > 0x8000 || (rest == 0x8000 && (b & 1))) ++b;
    return static_cast<std::uint16_t>(b);
}

}  // namespace

fs::path whisper_tiny_folder() {
    // A folder given this way is returned as it is, with no download and no look at its contents.
    if (const char* own = std::getenv("QM_WHISPER_TINY")) return own;
    const fs::path folder = models_root() / "openai--whisper-tiny";
    const char* files[] = {"config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
                           "model.safetensors"};
    // The lock file lives in this folder, so the folder must exist before the lock can be opened.
    fs::create_directories(folder);
    // Test processes run in parallel: one fetches, the others wait on the lock.
    const int lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return {};
    ::flock(lock, LOCK_EX);
    bool complete = true;
    for (const char* file : files) {
        // Checked while holding the lock, so a process that waited finds the files the first one
        // fetched and downloads nothing.
        if (fs::exists(folder / file)) continue;
        // The final name appears only by a rename after curl succeeded. An interrupted download
        // leaves just the .part file, and the next run fetches it again.
        const fs::path part = folder / (std::string(file) + ".part");
        const std::string url = "https://huggingface.co/openai/whisper-tiny/resolve/main/" + std::string(file);
        // With -f an HTTP error is a failing exit status; without it the error page would be saved
        // as the model file.
        if (!run("curl -sSfL --retry 2 --max-time 600 -o '" + part.string() + "' '" + url + "'")) {
            complete = false;
            break;
        }
        fs::rename(part, folder / file);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    // Files fetched before a failure stay in place, so a later run asks only for the rest.
    return complete ? folder : fs::path();
}

std::vector<float> read_wav(const fs::path& path) {
    const std::string bytes = read_all(path);
    std::vector<float> samples;
    // Walk the RIFF chunks to "data"; sox writes a plain 44-byte header, but do not count on it.
    std::size_t at = 12;
    // The walk starts at 12, past "RIFF", the size and "WAVE". Each chunk opens with a 4-byte id
    // and a 4-byte size, so fewer than 8 bytes left means there is no further chunk.
    while (at + 8 <= bytes.size()) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // The stated size is cut to the bytes really present, so a header that claims more
            // cannot lead the copy past the end. Half a sample at the end is dropped.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            samples.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                // -32768 becomes exactly -1 and 32767 stays just below 1.
                samples[i] = v / 32768.0f;
            }
            break;
        }
        // Chunks are padded to an even length that their size does not include: a size of 5 moves
        // on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

std::vector<float> spoken(const std::string& text, const std::string& voice, int speed) {
    // The process id keeps parallel test processes apart. Calls within one process share the
    // folder and must not overlap, as each removes it at the end.
    const fs::path dir = fs::temp_directory_path() / ("qm_speech_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path raw = dir / "raw.wav";
    const fs::path wav = dir / "speech.wav";
    std::vector<float> samples;
    if (run("espeak-ng -v " + voice + " -s " + std::to_string(speed) + " -w '" + raw.string() + "' \"" + text +
            "\" >/dev/null 2>&1") &&
        // No dither: sox's is random, and the same text must give the same samples.
        run("sox -D '" + raw.string() + "' -r 16000 -b 16 -c 1 '" + wav.string() + "' >/dev/null 2>&1")) {
        samples = read_wav(wav);
    }
    fs::remove_all(dir);
    return samples;
}

VocabDecoder::VocabDecoder(const fs::path& vocab_json) {
    const auto vocab = nlohmann::json::parse(read_all(vocab_json));
    for (const auto& [symbol, id] : vocab.items()) symbols_[id.get<int>()] = symbol;
    // Byte-level BPE shows printable bytes as themselves and the others as code points from 256 up.
    std::uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        // Byte 173, the soft hyphen, is left out of the printable ranges. The others take their
        // code points in byte order, so the loop must run upwards: bytes 0 to 32 get 256 to 288,
        // which makes the space 288 (U+0120).
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        byte_of_[printable ? static_cast<std::uint32_t>(b) : next++] = static_cast<std::uint8_t>(b);
    }
}

std::string VocabDecoder::text(const std::vector<int>& ids) const {
    std::string out;
    for (const int id : ids) {
        const auto it = symbols_.find(id);
        // Ids that vocab.json does not list add nothing to the text.
        if (it == symbols_.end()) continue;
        const std::string& s = it->second;
        for (std::size_t i = 0; i < s.size();) {
            // Decode one UTF-8 code point of the symbol.
            const auto c = static_cast<unsigned char>(s[i]);
            std::uint32_t cp = c;
            int len = 1;
            // The lead byte tells the length and holds the top bits. The space symbol is stored as
            // c4 a0: 0x04 shifted by 6, or 0x20, is 0x120 = 288, which maps back to byte 32.
            if (c >= 0xf0) { cp = c & 0x07; len = 4; }
            else if (c >= 0xe0) { cp = c & 0x0f; len = 3; }
            else if (c >= 0xc0) { cp = c & 0x1f; len = 2; }
            for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
            i += len;
            const auto byte = byte_of_.find(cp);
            // Bytes are gathered across symbols, so a character split between two tokens is whole
            // again in the result.
            if (byte != byte_of_.end()) out += static_cast<char>(byte->second);
        }
    }
    return out;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never be pushed.
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

std::string safetensors_bytes(const std::map<std::string, TestTensor>& tensors) {
    nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
    std::string data;
    for (const auto& [name, t] : tensors) {
        // Offsets count from the start of the data section, not of the file. The tensors lie back
        // to back in the map's name order.
        const std::size_t begin = data.size();
        for (const float v : t.values) {
            if (t.dtype == "F16" || t.dtype == "BF16") {
                const std::uint16_t h = t.dtype == "F16" ? to_half(v) : to_bf16(v);
                data.append(reinterpret_cast<const char*>(&h), 2);
            } else {
                data.append(reinterpret_cast<const char*>(&v), 4);
            }
        }
        header[name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
    }
    // Spaces after the JSON are still valid JSON. They bring the prefix and header to a multiple
    // of 8, so the data starts aligned: a text of 61 characters grows to 64. The length is taken
    // afterwards because it must include them.
    std::string text = header.dump();
    while ((8 + text.size()) % 8 != 0) text += ' ';
    std::string out(8, '\0');
    const std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out + text + data;
}

TinyRandomModel tiny_random_model(unsigned seed) {
    constexpr int d = 16, ffn = 32, mels = 8, layers = 2, source = 10, target = 12, vocab = 40;
    TinyRandomModel m;
    m.config = {{"d_model", d},
                {"encoder_layers", layers},
                {"decoder_layers", layers},
                {"encoder_attention_heads", 2},
                {"decoder_attention_heads", 2},
                {"encoder_ffn_dim", ffn},
                {"decoder_ffn_dim", ffn},
                {"num_mel_bins", mels},
                {"max_source_positions", source},
                {"max_target_positions", target},
                {"vocab_size", vocab}};
    // These sizes have to agree with the config: 3200 samples at a hop of 160 are 20 frames, twice
    // the 10 source positions.
    m.preprocessor = {{"feature_size", mels}, {"n_fft", 400},          {"hop_length", 160},
                      {"sampling_rate", 16000}, {"chunk_length", 1}, {"n_samples", 3200},
                      {"nb_max_frames", 2 * source}};
    // One generator feeds the tensors in the order of the add calls, so a call inserted or moved
    // changes the values of those after it for the same seed.
    std::mt19937 random(seed);
    // Multiples of 1/64 in [-0.5, 0.5]: exact in F16 and BF16 as well.
    std::uniform_int_distribution<int> step(-32, 32);
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float offset = 0.0f) {
        std::int64_t n = 1;
        for (const auto s : shape) n *= s;
        TestTensor t{shape, std::vector<float>(static_cast<std::size_t>(n))};
        for (float& v : t.values) v = offset + step(random) / 64.0f;
        m.tensors[name] = std::move(t);
    };
    // Norm weights are centred on 1, which keeps them in [0.5, 1.5]; centred on 0 they could wipe
    // out or flip a channel.
    auto norm = [&](const std::string& p) {
        add(p + ".weight", {d}, 1.0f);
        add(p + ".bias", {d});
    };
    auto linear = [&](const std::string& p, int in, int out, bool bias = true) {
        add(p + ".weight", {out, in});
        if (bias) add(p + ".bias", {out});
    };
    auto attention = [&](const std::string& p) {
        linear(p + ".q_proj", d, d);
        // Whisper's key projection has no bias, so none is written.
        linear(p + ".k_proj", d, d, false);
        linear(p + ".v_proj", d, d);
        linear(p + ".out_proj", d, d);
    };
    add("model.encoder.conv1.weight", {d, mels, 3});
    add("model.encoder.conv1.bias", {d});
    add("model.encoder.conv2.weight", {d, d, 3});
    add("model.encoder.conv2.bias", {d});
    add("model.encoder.embed_positions.weight", {source, d});
    for (int i = 0; i < layers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i) + ".";
        norm(p + "self_attn_layer_norm");
        attention(p + "self_attn");
        norm(p + "final_layer_norm");
        linear(p + "fc1", d, ffn);
        linear(p + "fc2", ffn, d);
    }
    norm("model.encoder.layer_norm");
    // Whisper uses this table for the output projection too, so there is no separate tensor for
    // it.
    add("model.decoder.embed_tokens.weight", {vocab, d});
    add("model.decoder.embed_positions.weight", {target, d});
    for (int i = 0; i < layers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i) + ".";
        norm(p + "self_attn_layer_norm");
        attention(p + "self_attn");
        norm(p + "encoder_attn_layer_norm");
        attention(p + "encoder_attn");
        norm(p + "final_layer_norm");
        linear(p + "fc1", d, ffn);
        linear(p + "fc2", ffn, d);
    }
    norm("model.decoder.layer_norm");
    return m;
}

// Writes the members as they are now, so a test's changes reach the files. Nothing checks that the
// config and the tensors still fit together.
void TinyRandomModel::write(const fs::path& folder) const {
    fs::create_directories(folder);
    write_all(folder / "config.json", config.dump());
    write_all(folder / "preprocessor_config.json", preprocessor.dump());
    write_all(folder / "model.safetensors", safetensors_bytes(tensors));
}

}  // namespace qm::test
