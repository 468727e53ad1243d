#pragma once

#include "core/transcription_result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qm::translation {

// The finals of one target language between their arrival and their release, in arrival
// order. A final is released only from the front, once it is settled (translated, or given
// up: its deadline passed, the queue overflowed, the provider stopped), so finals always
// leave in their original order and none waits past its own deadline for another.
// Not thread-safe: its lane's loop owns it.
class FinalQueue {
public:
    using SteadyClock = std::chrono::steady_clock;

    struct Entry {
        std::uint64_t id = 0;
        TranscriptionResult source;
        std::string context;  // the source text of the final before it
        SteadyClock::time_point deadline;
        enum class State { waiting, sent, settled } state = State::waiting;
        std::string text;  // the translation once settled; empty when given up
        bool untranslated = false;
    };

    // A released final: the translation, or the original text when it was given up.
    struct Released {
        TranscriptionResult source;
        std::string text;
        bool untranslated = false;
    };

    FinalQueue(std::size_t capacity, std::chrono::milliseconds deadline);

    // Queues a final. When `capacity` finals already wait (not counting those in a
    // request), the oldest waiting one is given up.
    void push(TranscriptionResult final_result, SteadyClock::time_point now);

    // Up to `max` waiting finals, oldest first, now counted as sent; their ids.
    std::vector<std::uint64_t> take(std::size_t max);
    const Entry* find(std::uint64_t id) const;

    // A sent final translated: settled unless it has left already.
    void settle(std::uint64_t id, std::string text);
    // Sent finals back to waiting (the request failed; they may still go before their deadline).
    void requeue(const std::vector<std::uint64_t>& ids);
    // Every final not yet settled, sent ones included, given up.
    void give_up_all();
    // Waiting finals given up (the provider is paused: new requests cannot go).
    void give_up_waiting();

    // The settled finals at the front, and those whose deadline has passed (given up).
    std::vector<Released> release(SteadyClock::time_point now);

    // The deadline of the front final while it is not settled.
    std::optional<SteadyClock::time_point> next_deadline() const;
    std::size_t waiting() const;
    bool empty() const { return entries_.empty(); }

private:
    Entry* find_mutable(std::uint64_t id);

    const std::size_t capacity_;
    const std::chrono::milliseconds deadline_;
    std::deque<Entry> entries_;
    std::uint64_t next_id_ = 1;
    std::string previous_text_;
};

}  // namespace qm::translation
