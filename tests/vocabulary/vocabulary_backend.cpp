/*
 * Takes a test from a settings text to observed results: it launches the backend on that YAML,
 * starts a recording, then reads back what came out. Results are taken from three places: the HTTP
 * API, a feed client and the fake recogniser's own record of the frames it received. Audio must
 * have reached the fake's first connection before a test can rely on that record, which is why
 * starting also waits.
 */
#include "vocabulary_backend.h"

#include "support/serving_backend.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// The executables of this folder capture a silent virtual microphone: the fake recogniser
// says what each test has it say.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new VirtualMicEnvironment("vocabulary", [](const std::filesystem::path&) {
        return std::vector<std::string>{"/dev/null"};
    }));

}  // namespace

std::unique_ptr<Backend> start_vocabulary_backend(const FakeRecognizer& fake, const std::string& extra_yaml) {
    // The extra text lands directly below the remote keys, so lines indented by two spaces still
    // belong to remote, while an unindented key such as vocabulary opens a section of its own.
    return start_ready_backend("remote:\n  mode: byok\n  byok_api_key: test-key\n  deepgram_url: \"" +
                               fake.base_url() + "\"\n" + extra_yaml);
}

std::unique_ptr<Backend> start_ready_backend(const std::string& settings_yaml) {
    Backend::Options options;
    options.settings_yaml = settings_yaml;
    return start_serving_backend(std::move(options));
}

void start_transcribing(Backend& backend, const FakeRecognizer& fake) {
    const auto started = backend.post("/api/start");
    ASSERT_EQ(started.status, 200) << started.body;
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(fake.wait_for_audio(1, 0.2)) << "no audio reached the recogniser";
}

std::vector<Json> drain(FeedClient& client, std::chrono::milliseconds quiet) {
    std::vector<Json> out;
    while (auto frame = client.read(quiet)) out.push_back(Json::parse(*frame));
    return out;
}

std::vector<std::string> transcript_texts(Backend& backend) {
    std::vector<std::string> texts;
    // Held in a variable because the loop refers to a part of it, which must outlive the loop.
    const auto body = backend.get("/api/transcriptions").json();
    for (const auto& item : body["items"]) texts.push_back(item["text"].get<std::string>());
    return texts;
}

std::vector<Json> configure_messages(const FakeRecognizer& fake, int id) {
    std::vector<Json> out;
    const auto connections = fake.connections();
    // Ids count from 1. An id not connected yet gives an empty list, so callers can poll.
    if (id < 1 || static_cast<std::size_t>(id) > connections.size()) return out;
    for (const auto& frame : connections[id - 1].text_frames) {
        // Parsed without exceptions: a frame that isn't JSON becomes a discarded value, which is
        // no object and is skipped.
        auto message = Json::parse(frame, nullptr, false);
        if (message.is_object() && message.value("type", "") == "Configure") out.push_back(std::move(message));
    }
    return out;
}

}  // namespace qm::test
