// The executables these tests start capture a virtual microphone playing audio that the fake
// recogniser can transcribe (see transcribed_audio()), four times faster than real time.
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

namespace qm::test {
namespace {

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new VirtualMicEnvironment("captions", [](const std::filesystem::path& dir) {
        write_raw_pcm(dir / "audio.raw", transcribed_audio(240));
        return std::vector<std::string>{"--speed", "4", (dir / "audio.raw").string()};
    }));

}  // namespace
}  // namespace qm::test
