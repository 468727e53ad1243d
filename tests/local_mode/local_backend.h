#pragma once

#include "support/backend_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// The program in local mode: tiny as both models (fast), the virtual microphone playing
// `audio` (a WAV file), models from the shared test cache unless `env` says otherwise.
struct LocalModeOptions {
    std::filesystem::path audio;          // empty: a silent microphone
    std::vector<std::string> mic_args;    // before the audio: "--speed", "4"; or {"--fail"}
    std::string extra_settings;           // YAML appended to the settings
    std::map<std::string, std::string> env;
    std::string model = "tiny";
};

class LocalBackend {
public:
    explicit LocalBackend(const LocalModeOptions& options);

    Backend& backend() { return *backend_; }
    const std::filesystem::path& work_dir() const { return work_.path(); }

    // The state events the launcher printed so far, as (state, message).
    std::vector<std::pair<std::string, std::string>> states() const;
    // Waits for a state event of `state` (after any number of others).
    std::optional<std::string> wait_for_state(const std::string& state,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    TempDir work_;
    std::unique_ptr<Backend> backend_;
};

// The environment that makes the child's PortAudio capture through the virtual microphone.
std::map<std::string, std::string> virtual_mic_env(const std::vector<std::string>& args,
                                                   const std::filesystem::path& dir);

// Word error rate of `heard` against `said`: words compared lower-case without punctuation.
double word_error_rate(const std::string& said, const std::string& heard);

}  // namespace qm::test
