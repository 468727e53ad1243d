#pragma once

#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/fake_recognizer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qm::test {

// Settings that make the executable stream to the fake recogniser in BYOK mode.
std::string byok_settings(const FakeRecognizer& fake, const std::string& extra_yaml = "");

// The executable over a fresh HOME with the virtual microphone, listening (the ready event
// comes just before the API listens).
std::unique_ptr<Backend> start_backend(const std::string& settings_yaml);

// GET /api/transcriptions: the texts in order.
std::vector<std::string> transcript(Backend& backend);
// GET /api/status answers 200 with a state.
bool serving(Backend& backend);

// POST /api/start; waits for the fake's next connection (`connections` before the start).
void start_streaming(Backend& backend, const FakeRecognizer& fake, int connections_before);

// Sends finals "<prefix> 1".."<prefix> n" and waits until the transcript holds `expected`.
void send_finals(Backend& backend, FakeRecognizer& fake, const std::string& prefix, int n,
                 std::size_t expected);

// Ends the backend with SIGTERM (status 0) and starts the executable again on the same HOME:
// it reaches the ready event and ends cleanly.
void expect_clean_end_and_restart(Backend& backend);

}  // namespace qm::test
