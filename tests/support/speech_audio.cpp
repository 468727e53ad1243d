/*
 * Produces 16 kHz mono float samples for tests and writes such samples out as WAV. Speech and
 * noise come from command-line tools run through the shell, whose scratch files are read back and
 * then removed; a tool that fails raises an exception carrying its command.
 */
#include "support/speech_audio.h"

#include "core/wav_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qm::test {
namespace {

// Makes the text one shell word. A single quote closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::filesystem::path scratch_file(const std::string& suffix) {
    // The process id keeps parallel test programs apart, the counter the calls within one.
    static std::atomic<int> counter{0};
    return std::filesystem::temp_directory_path() /
           ("qm-speech-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + suffix);
}

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::vector<float> read_and_remove(const std::filesystem::path& file) {
    auto samples = read_wav_mono(file);
    std::filesystem::remove(file);
    return samples;
}

}  // namespace

std::vector<float> spoken(const std::string& text, const std::string& voice, int words_per_minute) {
    const auto raw = scratch_file(".espeak.wav");
    const auto out = scratch_file(".wav");
    run("espeak-ng -v " + quoted(voice) + " -s " + std::to_string(words_per_minute) + " -w " +
        quoted(raw.string()) + " " + quoted(text));
    // Brings the speech to 16 kHz, 16 bits and one channel, whatever espeak-ng wrote.
    run("sox " + quoted(raw.string()) + " -r 16000 -b 16 -c 1 " + quoted(out.string()));
    std::filesystem::remove(raw);
    return read_and_remove(out);
}

std::vector<float> silence(double seconds) {
    // Half a second gives 8000 samples.
    return std::vector<float>(static_cast<std::size_t>(std::lround(seconds * 16000)), 0.0f);
}

std::vector<float> noise(double seconds, const std::string& colour, double volume) {
    const auto out = scratch_file(".wav");
    run("sox -n -r 16000 -b 16 -c 1 " + quoted(out.string()) + " synth " + std::to_string(seconds) + " " +
        colour + "noise vol " + std::to_string(volume));
    return read_and_remove(out);
}

void append(std::vector<float>& audio, const std::vector<float>& more) {
    audio.insert(audio.end(), more.begin(), more.end());
}

void write_wav(const std::filesystem::path& file, const std::vector<float>& audio) {
    std::ofstream out(file, std::ios::binary);
    // Writes the bytes in the machine's own order, which matches WAV's on little-endian hosts.
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(audio.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its first 8 bytes: a 44-byte header less 8 is 36.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // A 16-byte format block: PCM, one channel, 16000 samples and 32000 bytes a second, 2 bytes a
    // frame, 16 bits a sample.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (const float x : audio) {
        // Clamping first keeps the value in range: 1.5 becomes 32767 instead of overflowing.
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        u16(static_cast<std::uint16_t>(v));
    }
}

}  // namespace qm::test
