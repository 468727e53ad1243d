#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// Points this process's PortAudio at the virtual microphone: runs the virtual-mic tool with
// `args` (e.g. {"audio.raw"} or {"--fail"}) and a directory of its own, and sets the
// environment it prints. Call before PortAudio is first initialised in the process.
void use_virtual_mic(const std::vector<std::string>& args, const std::filesystem::path& dir);

// Writes samples as raw S16_LE, the tool's input format.
void write_raw_pcm(const std::filesystem::path& file, const std::vector<std::int16_t>& samples);

// What the engine sends for a captured sample k: k - sign(k).
inline std::int16_t expected_pcm(std::int16_t k) {
    return static_cast<std::int16_t>(k > 0 ? k - 1 : (k < 0 ? k + 1 : 0));
}

}  // namespace qm::test
