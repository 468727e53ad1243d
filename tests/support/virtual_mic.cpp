/*
 * Runs the virtual-mic tool and copies the settings it prints into this process's environment, and
 * prepares the audio files and directory it works with.
 */
#include "support/virtual_mic.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace qm::test {

void use_virtual_mic(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    std::string command = std::string("'") + QM_VIRTUAL_MIC + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " '" + dir.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run virtual-mic");
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Splits at the first equals sign, so a value may contain more of them. Lines without one
        // are skipped.
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        setenv(text.substr(0, eq).c_str(), text.substr(eq + 1).c_str(), 1);
    }
    // pclose waits for the tool and returns its status; variables set before a failure stay set.
    if (pclose(pipe) != 0) throw std::runtime_error("virtual-mic failed: " + command);
}

void write_raw_pcm(const std::filesystem::path& file, const std::vector<std::int16_t>& samples) {
    std::ofstream out(file, std::ios::binary);
    for (const auto sample : samples) {
        // Shifting the unsigned value gives the low byte first on any machine: -2 is 0xFFFE and is
        // written as FE FF.
        const auto bits = static_cast<std::uint16_t>(sample);
        const char bytes[2] = {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
        out.write(bytes, 2);
    }
}

void VirtualMicEnvironment::SetUp() {
    dir_ = std::filesystem::temp_directory_path() / ("qm-" + name_ + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // prepare_ runs first, so the audio it writes exists before the tool starts.
    use_virtual_mic(prepare_(dir_), dir_ / "mic");
}

void VirtualMicEnvironment::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace qm::test
