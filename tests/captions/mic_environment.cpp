// The executables these tests start capture a virtual microphone playing audio that the fake
// recogniser can transcribe (see transcribed_audio()), four times faster than real time.
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace qm::test {
namespace {

class MicEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("qm-captions-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        write_raw_pcm(dir_ / "audio.raw", transcribed_audio(240));
        use_virtual_mic({"--speed", "4", (dir_ / "audio.raw").string()}, dir_ / "mic");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MicEnvironment);

}  // namespace
}  // namespace qm::test
