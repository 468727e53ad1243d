#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// Points this process's PortAudio at the virtual microphone: runs the virtual-mic tool with
// `args` (e.g. {"audio.raw"} or {"--fail"}) and a directory of its own, and sets the
// environment it prints. Call before PortAudio is first initialised in the process.
void use_virtual_mic(const std::vector<std::string>& args, const std::filesystem::path& dir);

// Points PortAudio at the virtual microphone for a whole test program, from a temporary
// directory of its own (removed at the end): `prepare` may write the audio there and gives
// the tool's arguments. Register with ::testing::AddGlobalTestEnvironment.
class VirtualMicEnvironment : public ::testing::Environment {
public:
    using Prepare = std::function<std::vector<std::string>(const std::filesystem::path& dir)>;

    VirtualMicEnvironment(std::string name, Prepare prepare)
        : name_(std::move(name)), prepare_(std::move(prepare)) {}

    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::string name_;
    Prepare prepare_;
    std::filesystem::path dir_;
};

// Writes samples as raw S16_LE, the tool's input format.
void write_raw_pcm(const std::filesystem::path& file, const std::vector<std::int16_t>& samples);

// What the engine sends for a captured sample k: k - sign(k).
inline std::int16_t expected_pcm(std::int16_t k) {
    return static_cast<std::int16_t>(k > 0 ? k - 1 : (k < 0 ? k + 1 : 0));
}

}  // namespace qm::test
