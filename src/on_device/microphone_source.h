#pragma once

#include "on_device/audio_source.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace qm {
class AudioCapture;
class AudioChunkQueue;
}  // namespace qm

namespace qm::on_device {

// The microphone through the capture code the cloud engine uses (16 kHz mono blocks of
// 64 ms). A stream that stops delivering for `stall_limit` while recording has failed:
// PortAudio gives no error when a device goes away mid-stream.
class MicrophoneSource : public AudioSource {
public:
    explicit MicrophoneSource(std::optional<int> device_index,
                              std::chrono::milliseconds stall_limit = std::chrono::seconds(3));
    ~MicrophoneSource() override;

    void start() override;
    void stop() override;
    bool read(std::vector<float>& out, std::chrono::milliseconds timeout) override;
    void wake() override;
    std::optional<std::string> failure() override;

private:
    std::optional<int> device_index_;
    std::chrono::milliseconds stall_limit_;
    std::shared_ptr<AudioChunkQueue> queue_;
    std::shared_ptr<std::atomic<bool>> recording_;
    std::unique_ptr<AudioCapture> capture_;
    std::chrono::steady_clock::time_point last_block_;
};

}  // namespace qm::on_device
