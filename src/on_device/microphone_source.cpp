/*
 * Feeds captured microphone audio to the engine as float samples. The capture object shares a
 * chunk queue and a recording flag with this class; reads take chunks from the queue, convert them
 * and note the time, and the failure check compares that time with the stall limit.
 */
#include "on_device/microphone_source.h"

#include "audio/audio_capture.h"
#include "audio/audio_chunk_queue.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qm::on_device {

MicrophoneSource::MicrophoneSource(std::optional<int> device_index, std::chrono::milliseconds stall_limit)
    : device_index_(device_index),
      stall_limit_(stall_limit),
      queue_(std::make_shared<AudioChunkQueue>()),
      recording_(std::make_shared<std::atomic<bool>>(false)) {}

MicrophoneSource::~MicrophoneSource() {
    try {
        stop();
    } catch (...) {
    }
}

void MicrophoneSource::start() {
    capture_ = std::make_unique<AudioCapture>(device_index_, queue_, recording_);
    // Raised before the stream starts, so the flag is already true when the first block arrives; a
    // failed start lowers it again.
    recording_->store(true);
    try {
        capture_->start();
    } catch (...) {
        recording_->store(false);
        capture_.reset();
        throw;
    }
    // Counting from here gives a new stream the full stall limit to deliver its first block.
    last_block_ = std::chrono::steady_clock::now();
}

void MicrophoneSource::stop() {
    recording_->store(false);
    // Moving the capture out leaves the member null, so a second stop does nothing and failure()
    // reports nothing after a stop.
    if (auto capture = std::move(capture_)) capture->stop();
}

bool MicrophoneSource::read(std::vector<float>& out, std::chrono::milliseconds timeout) {
    std::string chunk;
    if (!queue_->pop_for(chunk, timeout)) return false;
    last_block_ = std::chrono::steady_clock::now();
    // The queue holds 16-bit little-endian PCM, as the cloud engine sends it.
    const std::size_t count = chunk.size() / 2;
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample;
        // Copying the bytes avoids reading the chunk through a pointer that may not be aligned for
        // 16-bit values.
        std::memcpy(&sample, chunk.data() + 2 * i, 2);
        // Maps the 16-bit range to -1.0 up to just below 1.0: -32768 becomes -1.0 and 16384
        // becomes 0.5.
        out.push_back(static_cast<float>(sample) / 32768.0f);
    }
    return true;
}

void MicrophoneSource::wake() { queue_->wake(); }

std::optional<std::string> MicrophoneSource::failure() {
    if (!capture_) return std::nullopt;
    // The time moves only in start() and in a successful read(), so the caller must keep reading
    // for this to reflect the device.
    if (std::chrono::steady_clock::now() - last_block_ < stall_limit_) return std::nullopt;
    return "the microphone stopped delivering audio";
}

}  // namespace qm::on_device
