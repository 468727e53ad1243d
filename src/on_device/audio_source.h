#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm::on_device {

// Where the engine's audio comes from: the microphone, or a test's script.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Opens and starts; throws std::runtime_error with the reason. May block (PortAudio).
    virtual void start() = 0;
    virtual void stop() = 0;
    // Appends the next block of 16 kHz mono samples to `out`, waiting at most `timeout`;
    // false when none came.
    virtual bool read(std::vector<float>& out, std::chrono::milliseconds timeout) = 0;
    // Ends a read's wait early (any thread).
    virtual void wake() = 0;
    // Why the source can deliver no more audio, once it has failed.
    virtual std::optional<std::string> failure() = 0;
};

}  // namespace qm::on_device
