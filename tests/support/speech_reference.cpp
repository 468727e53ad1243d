/*
 * Runs the scripts of tests/reference as child processes and turns what they produce into C++
 * values: clips listed in a manifest, tensors and decoded text from a folder per clip, timings as
 * JSON. A script that exits with an error or overruns its limit becomes a std::runtime_error. The
 * two functions that need the Python reference run its setup script first, because the interpreter
 * they start lives in the environment that script is given. The WAV reader stands apart and starts
 * no process.
 */
#include "support/speech_reference.h"

#include "support/files.h"
#include "support/process.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

const fs::path kReferenceDir = fs::path(QM_SOURCE_DIR) / "tests" / "reference";

fs::path reference_venv() { return fs::path(QM_BINARY_DIR) / "reference-venv"; }

// Ends every line with a newline, the last one too, which the JSON parser skips as whitespace.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Runs a program to its end; its standard output, or an error naming what failed.
std::string run(const fs::path& exe, std::vector<std::string> args, std::chrono::minutes limit) {
    // Names the program and its first argument only, here the script's path, so errors stay short.
    // It has to be built before the next statement moves args away.
    const std::string what = exe.filename().string() + (args.empty() ? "" : " " + args.front());
    // Both variables keep the Hugging Face libraries to files already on disk, so a run neither
    // waits for the hub nor changes with it.
    ChildProcess child(exe, std::move(args), {{"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}});
    const auto status = child.wait_exit(limit);
    if (!status) throw std::runtime_error(what + " did not finish in time");
    if (*status != 0) {
        throw std::runtime_error(what + " failed (" + std::to_string(*status) + "): " + child.stderr_text());
    }
    return joined_lines(child.lines());
}

// Called before every use of the Python reference, so the script also runs when the environment
// already exists. Its output is dropped; only a failure matters, and run() throws on that.
void set_up_reference() {
    run("/bin/bash", {(kReferenceDir / "setup_reference.sh").string(), reference_venv().string()},
        std::chrono::minutes(10));
}

// Builds the value from the highest byte down: 80 3E 00 00 gives 0x3E80, or 16000. The cast to
// unsigned char stops a byte of 0x80 or more from being sign-extended over the bits above it.
std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

ReferenceTensor read_tensor(const fs::path& file, const nlohmann::json& shape) {
    ReferenceTensor t;
    t.rows = shape.at(0).get<std::size_t>();
    t.cols = shape.at(1).get<std::size_t>();
    const std::string bytes = read_all(file);
    // The file is bare floats with no header, so its length is the only check on the shape: 80
    // rows of 3000 need 960,000 bytes. The copy below relies on the two being equal.
    if (bytes.size() != t.rows * t.cols * sizeof(float)) {
        throw std::runtime_error(file.string() + ": " + std::to_string(bytes.size()) + " bytes, not the shape's");
    }
    t.values.resize(t.rows * t.cols);
    std::memcpy(t.values.data(), bytes.data(), bytes.size());  // little-endian, as written
    return t;
}

// Reads through at(), so a missing key throws instead of leaving a field at its default and
// passing for a real result.
ReferenceOutput read_output(const fs::path& folder) {
    const auto result = nlohmann::json::parse(read_all(folder / "result.json"));
    ReferenceOutput out;
    out.features = read_tensor(folder / "features.f32", result.at("features"));
    out.encoder = read_tensor(folder / "encoder.f32", result.at("encoder"));
    out.start = result.at("start").get<std::vector<int>>();
    out.greedy_ids = result.at("greedy_ids").get<std::vector<int>>();
    out.greedy_text = result.at("greedy_text").get<std::string>();
    out.beam_ids = result.at("beam_ids").get<std::vector<int>>();
    out.beam_text = result.at("beam_text").get<std::string>();
    out.no_speech_prob = result.at("no_speech_prob").get<double>();
    return out;
}

}  // namespace

std::vector<SpeechClip> make_speech_clips(const fs::path& dir, bool long_file) {
    std::vector<std::string> args{(kReferenceDir / "make_clips.sh").string(), dir.string()};
    if (long_file) args.emplace_back("--long");
    run("/bin/bash", std::move(args), std::chrono::minutes(2));
    std::vector<SpeechClip> clips;
    std::istringstream manifest(read_all(dir / "manifest.tsv"));
    std::string line;
    while (std::getline(manifest, line)) {
        SpeechClip clip;
        // A manifest line is name, kind and words, separated by tabs. The last getline has no tab
        // delimiter and takes the rest of the line, so words stays empty for a clip without
        // speech.
        std::istringstream fields(line);
        std::getline(fields, clip.name, '\t');
        std::getline(fields, clip.kind, '\t');
        std::getline(fields, clip.words);
        clip.wav = dir / (clip.name + ".wav");
        clips.push_back(std::move(clip));
    }
    if (clips.empty()) throw std::runtime_error("make_clips.sh made no clips in " + dir.string());
    return clips;
}

std::vector<float> read_wav_16k(const fs::path& path) {
    const std::string bytes = read_all(path);
    const auto fail = [&](const std::string& why) { return std::runtime_error(path.string() + ": " + why); };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        throw fail("not a WAV file");
    }
    bool format_ok = false;
    // Walks the chunks that follow the 12-byte RIFF header, passing over those it has no use for.
    // Each needs 8 bytes for its id and length, so a shorter tail ends the walk.
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const std::string id = bytes.substr(pos, 4);
        const std::size_t size = le32(bytes.data() + pos + 4);
        const char* body = bytes.data() + pos + 8;
        if (pos + 8 + size > bytes.size()) throw fail("chunk " + id + " runs past the end");
        if (id == "fmt ") {
            const auto format = le16(body);
            format_ok = size >= 16 && (format == 1 || format == 0xFFFE) && le16(body + 2) == 1 &&
                        le32(body + 4) == 16000 && le16(body + 14) == 16;
            if (!format_ok) throw fail("want 16 kHz mono 16-bit PCM");
        } else if (id == "data") {
            if (!format_ok) throw fail("data before its format");
            // Two bytes make a sample, so an odd last byte is dropped.
            std::vector<float> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // Going through int16_t restores the sign: 0x8000 becomes -32768 and then exactly
                // -1, while 32767 ends just below 1.
                samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(body + 2 * i))) / 32768.0F;
            }
            return samples;
        }
        // Chunks start at even offsets, so an odd length is followed by a pad byte: a body of 5
        // bytes moves pos by 14.
        pos += 8 + size + (size & 1);
    }
    throw fail("no data chunk");
}

fs::path reference_cache() { return fs::path(QM_BINARY_DIR) / "speech-reference"; }

std::map<fs::path, ReferenceOutput> reference_outputs(const fs::path& model_dir,
                                                      const std::vector<SpeechClip>& clips,
                                                      const std::string& compute_type, int threads) {
    set_up_reference();
    std::vector<std::string> args{(kReferenceDir / "whisper_reference.py").string(), "outputs",
                                  "--model", model_dir.string(), "--compute-type", compute_type,
                                  "--threads", std::to_string(threads), "--cache", reference_cache().string()};
    for (const auto& clip : clips) args.push_back(clip.wav.string());
    // The script prints a JSON object from each clip's path to its output folder. The lookup below
    // uses the same string that was passed as an argument, so the script has to print the path
    // unchanged.
    const auto folders = nlohmann::json::parse(run(reference_venv() / "bin" / "python", std::move(args),
                                                   std::chrono::minutes(40)));
    std::map<fs::path, ReferenceOutput> outputs;
    for (const auto& clip : clips) {
        // A clip whose path occurs twice keeps its first entry, as emplace does not overwrite.
        outputs.emplace(clip.wav, read_output(folders.at(clip.wav.string()).get<std::string>()));
    }
    return outputs;
}

// The whole standard output is parsed as one JSON value, so the script must print nothing else
// there.
nlohmann::json reference_timing(const fs::path& model_dir, int threads, const std::string& compute_type,
                                const fs::path& clip, const fs::path& long_file) {
    set_up_reference();
    return nlohmann::json::parse(run(reference_venv() / "bin" / "python",
                                     {(kReferenceDir / "whisper_reference.py").string(), "timing", "--model",
                                      model_dir.string(), "--compute-type", compute_type, "--threads",
                                      std::to_string(threads), "--clip", clip.string(), "--long",
                                      long_file.string()},
                                     std::chrono::minutes(40)));
}

}  // namespace qm::test
