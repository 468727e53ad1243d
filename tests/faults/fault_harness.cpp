/*
 * Gives the fault tests the steps they share: settings text, a running backend, a live stream,
 * captions fed through the fake recogniser and a shutdown check. A test builds its settings,
 * starts the backend, streams, sends finals and ends with the restart check. The backend is
 * reached over HTTP and through its process output, so its state is read back by polling. The
 * streaming and sending steps use fatal assertions, which leave the helper but not the calling
 * test.
 */
#include "fault_harness.h"

#include "support/virtual_mic.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace qm::test {
namespace {

// The executables of this folder capture a silent virtual microphone (the fake recogniser
// answers whatever audio it gets).
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new VirtualMicEnvironment("faults", [](const std::filesystem::path&) {
        return std::vector<std::string>{"/dev/null"};
    }));

}  // namespace

std::string byok_settings(const FakeRecognizer& fake, const std::string& extra_yaml) {
    // Extra text follows the remote block, so it has to begin with a key at the top level, such as
    // server_sync.
    return "remote:\n  mode: byok\n  byok_api_key: test-key\n  deepgram_url: \"" + fake.base_url() +
           "\"\n" + extra_yaml;
}

std::unique_ptr<Backend> start_backend(const std::string& settings_yaml) {
    Backend::Options options;
    options.settings_yaml = settings_yaml;
    auto backend = Backend::start(options);
    eventually([&] {
        try {
            // A request made before the API listens throws, which counts as not yet; a status
            // other than 200 is retried too.
            return backend->get("/api/version").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    });
    return backend;
}

std::vector<std::string> transcript(Backend& backend) {
    std::vector<std::string> texts;
    const auto reply = backend.get("/api/transcriptions");
    // An empty result also stands for a refused request, so callers that poll simply try again.
    if (reply.status != 200) return texts;
    const auto body = reply.json();  // kept: the loop walks into it
    for (const auto& item : body["items"]) texts.push_back(item["text"].get<std::string>());
    return texts;
}

bool serving(Backend& backend) {
    try {
        const auto reply = backend.get("/api/status");
        return reply.status == 200 && reply.json().contains("state");
    } catch (const std::exception&) {
        return false;
    }
}

void start_streaming(Backend& backend, const FakeRecognizer& fake, int connections_before) {
    // The engine initialises after the ready event; a start before it ends is refused.
    ASSERT_TRUE(backend.process().wait_for_event("state", 20s, {{"state", "ready"}}))
        << "the engine never got ready";
    const auto started = backend.post("/api/start");
    ASSERT_EQ(started.status, 200) << started.body;
    // A connection alone is not enough: with 0 before the start, it takes a first connection and
    // at least one audio frame.
    ASSERT_TRUE(fake.wait_for([&](const FakeRecord& r) {
        return r.connections > connections_before && !r.binary_frames.empty();
    })) << "no audio reached the recogniser";
}

// The expected size is that of the whole transcript, not of this batch: three finals after five
// stored ones need 8.
void send_finals(Backend& backend, FakeRecognizer& fake, const std::string& prefix, int n,
                 std::size_t expected) {
    for (int i = 1; i <= n; ++i) fake.send_text(deepgram_results(prefix + " " + std::to_string(i), true));
    ASSERT_TRUE(eventually([&] { return transcript(backend).size() >= expected; }))
        << "transcript holds " << transcript(backend).size() << " of " << expected << "\n"
        << backend.get("/api/transcriptions").body << "\n"
        << "fake connections " << fake.record().connections << " closed " << fake.record().closed << "\n"
        << [&] {
               std::string all;
               for (const auto& line : backend.process().lines()) all += line + "\n";
               return all + backend.process().stderr_text();
           }();
}

void expect_clean_end_and_restart(Backend& backend) {
    EXPECT_EQ(backend.terminate(), 0);
    // Checked before the second start, which runs on the same HOME.
    EXPECT_FALSE(std::filesystem::exists(backend.user_dir() / "app.lock"));
    ChildProcess again(QM_EXECUTABLE, {"--port", std::to_string(free_port_block(6))},
                       {{"HOME", backend.home().string()}});
    EXPECT_TRUE(again.wait_for_event("ready", 20s)) << "the next start did not get ready";
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(15s), 0);
}

}  // namespace qm::test
