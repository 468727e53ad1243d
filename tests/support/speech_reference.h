#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qm::test {

// A test clip of tests/reference/make_clips.sh: what was said (words, numbers spelt out),
// or nothing for silence and noise alone.
struct SpeechClip {
    std::string name;
    std::string kind;  // speech, noisy, silence, noise
    std::string words;
    std::filesystem::path wav;

    bool has_speech() const { return kind == "speech" || kind == "noisy"; }
};

// Makes the clips in `dir`; with `long_file`, also dir/long60.wav (60 s of speech) and its
// words in long60.txt. Throws std::runtime_error with the script's errors.
std::vector<SpeechClip> make_speech_clips(const std::filesystem::path& dir, bool long_file = false);

// The samples of a 16 kHz mono 16-bit WAV file, scaled to [-1, 1). Throws on anything else.
std::vector<float> read_wav_16k(const std::filesystem::path& path);

// Where the speech tests and benches keep the reference's outputs, in the build tree.
std::filesystem::path reference_cache();

struct ReferenceTensor {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> values;  // row-major

    float at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

// What the reference Whisper (transformers over torch) computes for one clip, see
// tests/reference/whisper_reference.py.
struct ReferenceOutput {
    ReferenceTensor features;  // [n_mels][3000]
    ReferenceTensor encoder;   // [1500][d_model]
    std::vector<int> start;    // the start sequence the reference decoded after
    std::vector<int> greedy_ids;  // after the start sequence, end of text excluded
    std::string greedy_text;
    std::vector<int> beam_ids;
    std::string beam_text;
    double no_speech_prob = 0;
};

// Runs the reference (setting up its environment first, when missing) for each clip, or
// reads its cached outputs. compute_type is "float32" or "int8" (torch's dynamic
// quantisation). Keyed by clip path. Throws std::runtime_error with the script's errors.
std::map<std::filesystem::path, ReferenceOutput> reference_outputs(
    const std::filesystem::path& model_dir, const std::vector<SpeechClip>& clips,
    const std::string& compute_type = "float32", int threads = 2);

// The reference's timings on `threads` threads (whisper_reference.py timing): milliseconds
// and figures by name.
nlohmann::json reference_timing(const std::filesystem::path& model_dir, int threads,
                                const std::string& compute_type,
                                const std::filesystem::path& clip,
                                const std::filesystem::path& long_file);

}  // namespace qm::test
