#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

struct PaStreamCallbackTimeInfo;

namespace qm {

class AudioChunkQueue;

// One PortAudio input stream: 16 kHz, mono, float32, 1024-frame blocks. Each block is
// converted to PCM and queued by the real-time callback while `recording` is true.
class AudioCapture {
public:
    static constexpr double kSampleRate = 16000;
    static constexpr int kChannels = 1;
    static constexpr unsigned long kBlockFrames = 1024;

    AudioCapture(std::optional<int> device_index, std::shared_ptr<AudioChunkQueue> queue,
                 std::shared_ptr<const std::atomic<bool>> recording);
    ~AudioCapture();  // stops and closes, ignoring failures
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Opens and starts the stream. Throws std::runtime_error with the reason; a stream that
    // opened but failed to start is closed before the throw. Blocks inside PortAudio: never
    // call it on an event loop.
    void start();
    // Stops, then closes. Throws std::runtime_error on the first failure; the stream is
    // released in every case.
    void stop();

    // Human-readable description of PortAudio status flags ("input overflow, ...").
    static std::string describe_status(unsigned long flags);

private:
    static int on_block(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time_info, unsigned long status_flags, void* user);

    std::optional<int> device_index_;
    std::shared_ptr<AudioChunkQueue> queue_;
    std::shared_ptr<const std::atomic<bool>> recording_;
    void* stream_ = nullptr;  // PaStream*
};

}  // namespace qm
