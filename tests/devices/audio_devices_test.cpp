#include "backend/app_controller.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

namespace qm {
namespace {

// PortAudio reads its device list once per process, so each microphone set-up is listed in
// a child process of its own (a death-test fork that never touched PortAudio before).
class AudioDevicesTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Runs the virtual microphone's set-up and returns its NAME=VALUE lines.
    static std::vector<std::string> microphone_environment(const std::string& mode, const std::filesystem::path& dir) {
        const std::string command = std::string(QM_VIRTUAL_MIC) + " " + mode + " " + dir.string();
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        std::vector<std::string> lines;
        char buffer[1024];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) {
            std::string line(buffer);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.find('=') != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

// Lists the devices in this (child) process and exits 0 when they are as expected.
[[noreturn]] void list_and_compare(const std::vector<std::string>& environment, const std::string& expected) {
    for (const auto& line : environment) {
        const auto eq = line.find('=');
        ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    test::TempHome home;
    AppController controller(std::make_shared<Config>());
    const std::string actual = controller.get_audio_devices().dump();
    if (actual == expected) std::_Exit(0);
    std::fprintf(stderr, "devices: %s\n", actual.c_str());
    std::_Exit(1);
}

TEST_P(AudioDevicesTest, ListsInputDevicesWithPortAudioIndices) {
    const auto& [mode, expected] = GetParam();
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("qm-mic-" + std::to_string(rd()));
    const auto environment = microphone_environment(mode, dir);
    ASSERT_FALSE(environment.empty()) << "virtual-mic set-up failed";
    EXPECT_EXIT(list_and_compare(environment, expected), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    VirtualMicrophone, AudioDevicesTest,
    ::testing::Values(
        // Device 0 is output-only and left out; the indices keep PortAudio's numbering.
        std::make_pair(std::string("/dev/null"), std::string(R"([{"index":1,"name":"virtual_mic"},{"index":2,"name":"default"}])")),
        // A device that fails to open is still listed: listing never opens it.
        std::make_pair(std::string("--fail"), std::string(R"([{"index":1,"name":"virtual_mic"},{"index":2,"name":"default"}])")),
        std::make_pair(std::string("--no-input"), std::string(R"([{"index":0,"name":"Default"}])"))),
    [](const auto& info) {
        const std::string& mode = info.param.first;
        return mode == "--fail" ? std::string("FailingDevice") : mode == "--no-input" ? std::string("NoInput") : std::string("Normal");
    });

}  // namespace
}  // namespace qm
