#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>

namespace qm {

// Converts float samples to signed 16-bit little-endian PCM: each sample is multiplied by
// 32767 in float and truncated toward zero; samples beyond full scale are clamped.
void float_to_pcm16le(const float* samples, std::size_t count, std::uint8_t* out);

// A single-producer single-consumer ring of audio chunks with fixed storage. The producer
// (the audio callback) never allocates, locks or waits: when the ring is full the block is
// dropped. The consumer skips the oldest chunks beyond `keep_chunks`, so a reader that falls
// behind resumes with the most recent few seconds rather than stale audio.
class AudioChunkQueue {
public:
    static constexpr std::size_t kMaxChunkBytes = 2048;

    explicit AudioChunkQueue(std::size_t capacity_chunks = 128, std::size_t keep_chunks = 64);
    AudioChunkQueue(const AudioChunkQueue&) = delete;
    AudioChunkQueue& operator=(const AudioChunkQueue&) = delete;

    // Producer: converts and queues one block (at most kMaxChunkBytes / 2 samples).
    // Returns false when the block was dropped.
    bool push_samples(const float* samples, std::size_t count);
    // Producer: records stream status flags for the consumer to report.
    void note_status(unsigned long flags) { status_flags_.fetch_or(flags, std::memory_order_relaxed); }

    // Consumer: the next chunk, waiting at most `timeout`; false on timeout or wake().
    bool pop_for(std::string& out, std::chrono::milliseconds timeout);
    // Consumer: the status flags noted since the last call.
    unsigned long take_status() { return status_flags_.exchange(0, std::memory_order_relaxed); }

    // Any thread: ends a consumer's current wait early.
    void wake() { items_.release(); }

    std::size_t size() const;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::size_t bytes = 0;
        std::uint8_t data[kMaxChunkBytes];
    };

    const std::size_t capacity_;
    const std::size_t keep_;
    std::unique_ptr<Slot[]> slots_;
    std::atomic<std::uint64_t> head_{0};  // next slot to read (consumer)
    std::atomic<std::uint64_t> tail_{0};  // next slot to write (producer)
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<unsigned long> status_flags_{0};
    std::counting_semaphore<> items_{0};
};

}  // namespace qm
