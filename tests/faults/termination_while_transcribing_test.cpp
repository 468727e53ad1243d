// A termination signal that arrives while the executable streams.
#include "fault_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace qm::test {
namespace {

TEST(TerminationTest, SigtermWhileTranscribingStopsTheRecordingAfterTheShutdownEvent) {
    FakeRecognizer fake;
    auto backend = start_backend(byok_settings(fake));
    start_streaming(*backend, fake, 0);
    // Waits for the reported state, so that the signal cannot arrive before the executable has
    // announced that it is transcribing.
    ASSERT_TRUE(backend->process().wait_for_event("state", 10s, {{"state", "transcribing"}}));

    backend->process().signal(SIGTERM);
    EXPECT_EQ(backend->process().wait_exit(20s), 0);

    std::vector<std::string> after;
    bool seen_transcribing = false;
    for (const auto& line : backend->process().lines()) {
        // Everything up to the first transcribing event is ignored. After it only lines that begin
        // as an event are kept, so other output cannot disturb the comparison.
        if (line.find(R"("state": "transcribing")") != std::string::npos) {
            seen_transcribing = true;
        } else if (seen_transcribing && line.rfind(R"({"event")", 0) == 0) {
            after.push_back(line);
        }
    }
    // The order matters: the shutdown event comes first, and the return to ready follows as the
    // recording stops.
    EXPECT_EQ(after, (std::vector<std::string>{
                         R"({"event": "shutdown"})",
                         R"({"event": "state", "state": "ready", "message": "Ready"})"}));
    EXPECT_FALSE(std::filesystem::exists(backend->user_dir() / "app.lock"));
}

}  // namespace
}  // namespace qm::test
