/*
 * Carries audio from one producer thread to one consumer through a fixed ring, converting floats
 * to 16-bit PCM on the way in. push_samples alone advances tail_ and pop_for alone advances head_;
 * both counters only grow, and the remainder by capacity picks the slot. Each release store pairs
 * with the other side's acquire load, so a slot is filled before it is read and copied out before
 * it is reused.
 */
#include "audio/audio_chunk_queue.h"

#include <algorithm>
#include <cmath>

namespace qm {

// out needs 2 * count bytes. 0.5 scales to 16383.5, is cut to 16383 and stored as FF 3F; NaN
// becomes 0.
void float_to_pcm16le(const float* samples, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = samples[i] * 32767.0f;
        std::int16_t value = 0;
        // Clamp first: casting an out-of-range float to an integer is undefined.
        if (scaled >= 32767.0f) value = 32767;
        else if (scaled <= -32768.0f) value = -32768;
        else if (!std::isnan(scaled)) value = static_cast<std::int16_t>(scaled);  // truncates
        const auto bits = static_cast<std::uint16_t>(value);
        out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
}

// A capacity of 0 becomes 1, and keep_ stays between 1 and the capacity.
AudioChunkQueue::AudioChunkQueue(std::size_t capacity_chunks, std::size_t keep_chunks)
    : capacity_(std::max<std::size_t>(capacity_chunks, 1)),
      keep_(std::clamp<std::size_t>(keep_chunks, 1, capacity_)),
      slots_(new Slot[capacity_]) {}

bool AudioChunkQueue::push_samples(const float* samples, std::size_t count) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    const auto head = head_.load(std::memory_order_acquire);
    if (tail - head >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Slot& slot = slots_[tail % capacity_];
    count = std::min(count, kMaxChunkBytes / 2);
    float_to_pcm16le(samples, count, slot.data);
    slot.bytes = count * 2;
    tail_.store(tail + 1, std::memory_order_release);
    items_.release();
    return true;
}

bool AudioChunkQueue::pop_for(std::string& out, std::chrono::milliseconds timeout) {
    if (!items_.try_acquire_for(timeout)) return false;
    auto head = head_.load(std::memory_order_relaxed);
    const auto tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return false;  // woken without audio
    if (tail - head > keep_) {
        // Fell behind: drop the oldest, keep the most recent `keep_` chunks.
        const auto skip = tail - head - keep_;
        // With head 2, tail 10 and keep_ 3, skip is 5 and chunk 7 comes next.
        head += skip;
        dropped_.fetch_add(skip, std::memory_order_relaxed);
        // Takes back the skipped chunks' permits, so later calls do not wake for them.
        for (std::uint64_t i = 0; i < skip; ++i) (void)items_.try_acquire();
    }
    const Slot& slot = slots_[head % capacity_];
    out.assign(reinterpret_cast<const char*>(slot.data), slot.bytes);
    head_.store(head + 1, std::memory_order_release);
    return true;
}

std::size_t AudioChunkQueue::size() const {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) -
                                    head_.load(std::memory_order_acquire));
}

}  // namespace qm
