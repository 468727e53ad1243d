#pragma once

#include "settings/config.h"
#include "recognition/deepgram_transcription_engine.h"
#include "support/temp_home.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::test {

// Everything an engine delivered through its four callbacks.
class EngineEvents {
public:
    struct Seen {
        std::vector<TranscriptionResult> previews, finals;
        std::vector<std::string> errors;
        std::vector<std::int64_t> credits;
    };

    void attach(DeepgramTranscriptionEngine& engine);
    Seen seen() const;
    bool wait_for(const std::function<bool(const Seen&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f(seen_);
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Seen seen_;
};

// A settings store in a temporary home with the given values.
std::shared_ptr<Config> make_config(const std::vector<std::pair<std::string, Config::Value>>& values);

// Joined samples of binary frames (little-endian int16).
std::vector<std::int16_t> samples_of(const std::vector<std::string>& frames);

// A loopback port with nothing listening on it.
unsigned short refused_port();

}  // namespace qm::test
