#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

// The folder of openai/whisper-tiny (config, generation and preprocessor configs, weights,
// vocab.json), fetched once into the build tree; empty when the hub cannot be reached.
// $QM_WHISPER_TINY points at a folder of one's own instead.
std::filesystem::path whisper_tiny_folder();

// 16 kHz mono samples in [-1, 1) of `text` spoken by espeak-ng; empty if it failed.
std::vector<float> spoken(const std::string& text, const std::string& voice = "en-us", int speed = 160);
// A 16-bit PCM WAV file's samples, scaled to [-1, 1).
std::vector<float> read_wav(const std::filesystem::path& path);

// Token ids back to text through vocab.json's byte-level symbols (special tokens skipped).
class VocabDecoder {
public:
    explicit VocabDecoder(const std::filesystem::path& vocab_json);
    std::string text(const std::vector<int>& ids) const;

private:
    std::map<int, std::string> symbols_;
    std::map<std::uint32_t, std::uint8_t> byte_of_;  // code point → byte
};

// Lower-case words without punctuation.
std::vector<std::string> words_of(const std::string& text);

// A safetensors file of float32 tensors (or F16/BF16 when `dtype` says so; values are then
// rounded to that type).
struct TestTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
    std::string dtype = "F32";
};
std::string safetensors_bytes(const std::map<std::string, TestTensor>& tensors);

// A complete, tiny model with random weights: d_model 16, 2 heads, 2 layers each side,
// 8 mel bins, 20 frames a window, 12 target positions, 40 tokens. Returns its tensors so
// that tests can alter them before writing.
struct TinyRandomModel {
    nlohmann::json config;
    nlohmann::json preprocessor;
    std::map<std::string, TestTensor> tensors;
    void write(const std::filesystem::path& folder) const;
};
TinyRandomModel tiny_random_model(unsigned seed = 1);

}  // namespace qm::test
