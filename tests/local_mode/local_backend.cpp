/*
 * Starts the real program in local mode with a virtual microphone, and measures how well it heard.
 * The constructor writes the settings, gets the microphone's variables from a helper command, adds
 * the model cache's variables and launches the backend with the result. Waiting for a state polls
 * the events the running process has printed so far, so nothing is consumed and earlier states
 * stay visible. The word error rate stands apart and compares two texts only.
 */
#include "local_backend.h"

#include "support/eventually.h"
#include "support/test_models.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::test {
namespace {

// Punctuation is removed inside words as well, so "don't" becomes "dont", and a lone dash leaves
// no word at all.
std::vector<std::string> normalised_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        std::string plain;
        for (const char c : word) {
            if (std::isalnum(static_cast<unsigned char>(c))) plain += static_cast<char>(std::tolower(c));
        }
        if (!plain.empty()) words.push_back(plain);
    }
    return words;
}

}  // namespace

std::map<std::string, std::string> virtual_mic_env(const std::vector<std::string>& args,
                                                   const std::filesystem::path& dir) {
    std::string command = std::string("'") + QM_VIRTUAL_MIC + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " '" + dir.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run virtual-mic");
    std::map<std::string, std::string> env;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Only the first '=' separates, so a value may itself contain one; lines without any are
        // skipped.
        const auto eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    if (pclose(pipe) != 0) throw std::runtime_error("virtual-mic failed: " + command);
    return env;
}

// Edit distance over words, divided by the number of words said. Hearing "two red apples" for "two
// apples" is one insertion over two words, 0.5; many extra words can push it above 1.
double word_error_rate(const std::string& said, const std::string& heard) {
    const auto a = normalised_words(said);
    const auto b = normalised_words(heard);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // One row serves for the whole table: the old value is saved before it is overwritten,
            // because the next column needs it as its diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return a.empty() ? (b.empty() ? 0.0 : 1.0) : static_cast<double>(row[b.size()]) / a.size();
}

LocalBackend::LocalBackend(const LocalModeOptions& options) {
    Backend::Options start;
    // The extra settings follow directly inside the transcription block: text indented by two
    // spaces continues it, unindented text opens a new section.
    start.settings_yaml = "transcription:\n  model: \"" + options.model + "\"\n  realtime_model: tiny\n" +
                          options.extra_settings;
    std::vector<std::string> mic = options.mic_args;
    if (mic.empty() || mic.front() != "--fail") {
        mic.push_back(options.audio.empty() ? std::string("/dev/null") : options.audio.string());
    }
    start.env = virtual_mic_env(mic, work_.path() / "mic");
    start.env["HF_HOME"] = shared_hf_home().string();
    start.env["HF_HUB_OFFLINE"] = "0";
    // Applied last, so a test can override the cache and offline settings above.
    for (const auto& [name, value] : options.env) start.env[name] = value;
    backend_ = Backend::start(start);
}

std::vector<std::pair<std::string, std::string>> LocalBackend::states() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : backend_->process().events()) {
        if (event.value("event", "") == "state") out.emplace_back(event["state"], event["message"]);
    }
    return out;
}

// Each poll scans the whole history, so a state that has already passed is found at once; with
// several matches the latest message is returned, and on a timeout nothing.
std::optional<std::string> LocalBackend::wait_for_state(const std::string& state,
                                                        std::chrono::milliseconds timeout) {
    std::optional<std::string> message;
    eventually(
        [&] {
            for (const auto& [s, m] : states()) {
                if (s == state) message = m;
            }
            return message.has_value();
        },
        timeout);
    return message;
}

}  // namespace qm::test
