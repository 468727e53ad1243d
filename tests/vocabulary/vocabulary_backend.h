#pragma once

#include "support/backend_process.h"
#include "support/display_feed_client.h"
#include "support/fake_recognizer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

using Json = nlohmann::ordered_json;

// The executable streaming to `fake` with the user's own key, the silent virtual microphone
// and `extra_yaml` in its settings, once its engine is ready.
std::unique_ptr<Backend> start_vocabulary_backend(const FakeRecognizer& fake, const std::string& extra_yaml);
// The same with the whole settings file given.
std::unique_ptr<Backend> start_ready_backend(const std::string& settings_yaml);

// POST /api/start; waits until audio reaches the fake's first connection.
void start_transcribing(Backend& backend, const FakeRecognizer& fake);

// Every JSON text frame that arrives within `quiet` of the previous one.
std::vector<Json> drain(FeedClient& client, std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

// The texts of GET /api/transcriptions, in order.
std::vector<std::string> transcript_texts(Backend& backend);

// The Configure messages that connection `id` of the fake received, parsed.
std::vector<Json> configure_messages(const FakeRecognizer& fake, int id);

}  // namespace qm::test
