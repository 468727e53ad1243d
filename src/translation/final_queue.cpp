/*
 * Keeps finals in a deque and moves them through waiting, sent and settled. push() appends, take()
 * marks entries as sent, and settle() or requeue() records how their request ended; release()
 * alone removes entries, and only at the front. Giving an entry up changes its state but leaves it
 * in place, so the ids in the deque stay consecutive and a lookup needs no search.
 */
#include "translation/final_queue.h"

#include <algorithm>

namespace qm::translation {

FinalQueue::FinalQueue(std::size_t capacity, std::chrono::milliseconds deadline)
    : capacity_(capacity), deadline_(deadline) {}

void FinalQueue::push(TranscriptionResult final_result, SteadyClock::time_point now) {
    if (waiting() >= capacity_) {
        const auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                         [](const Entry& e) { return e.state == Entry::State::waiting; });
        // With capacity 2 and finals 5 and 6 waiting, pushing 7 gives up 5, which keeps its place
        // in the queue. With capacity 0 the limit is met while nothing waits, so there may be no
        // entry to find.
        if (oldest != entries_.end()) {
            oldest->state = Entry::State::settled;
            oldest->untranslated = true;
        }
    }
    Entry entry;
    entry.id = next_id_++;
    // Read before previous_text_ is overwritten, or a final would become its own context. The
    // first final gets an empty one.
    entry.context = previous_text_;
    previous_text_ = final_result.text;
    entry.source = std::move(final_result);
    entry.deadline = now + deadline_;
    entries_.push_back(std::move(entry));
}

std::vector<std::uint64_t> FinalQueue::take(std::size_t max) {
    std::vector<std::uint64_t> ids;
    for (auto& entry : entries_) {
        if (ids.size() == max) break;
        if (entry.state != Entry::State::waiting) continue;
        entry.state = Entry::State::sent;
        ids.push_back(entry.id);
    }
    return ids;
}

const FinalQueue::Entry* FinalQueue::find(std::uint64_t id) const {
    return const_cast<FinalQueue*>(this)->find_mutable(id);
}

FinalQueue::Entry* FinalQueue::find_mutable(std::uint64_t id) {
    // Ids rise along the queue: the front's id gives the place.
    if (entries_.empty() || id < entries_.front().id) return nullptr;
    // With the front at id 7 and three entries, id 9 gives index 2, while id 10 gives 3 and is
    // rejected as past the end.
    const auto index = id - entries_.front().id;
    if (index >= entries_.size()) return nullptr;
    return &entries_[index];
}

void FinalQueue::settle(std::uint64_t id, std::string text) {
    Entry* entry = find_mutable(id);
    // A final given up while its request ran stays untranslated, even if the translation still
    // arrives.
    if (!entry || entry->state != Entry::State::sent) return;
    entry->state = Entry::State::settled;
    entry->text = std::move(text);
}

void FinalQueue::requeue(const std::vector<std::uint64_t>& ids) {
    for (const auto id : ids) {
        Entry* entry = find_mutable(id);
        // Place and deadline are unchanged, so the next take() picks these before younger finals.
        if (entry && entry->state == Entry::State::sent) entry->state = Entry::State::waiting;
    }
}

void FinalQueue::give_up_all() {
    for (auto& entry : entries_) {
        if (entry.state == Entry::State::settled) continue;
        entry.state = Entry::State::settled;
        entry.untranslated = true;
    }
}

void FinalQueue::give_up_waiting() {
    for (auto& entry : entries_) {
        if (entry.state != Entry::State::waiting) continue;
        entry.state = Entry::State::settled;
        entry.untranslated = true;
    }
}

std::vector<FinalQueue::Released> FinalQueue::release(SteadyClock::time_point now) {
    std::vector<Released> out;
    while (!entries_.empty()) {
        Entry& front = entries_.front();
        if (front.state != Entry::State::settled) {
            if (now < front.deadline) break;
            front.untranslated = true;
        }
        Released released;
        released.untranslated = front.untranslated;
        // The original text is copied, not moved, because the whole source is moved out next.
        released.text = front.untranslated ? front.source.text : std::move(front.text);
        released.source = std::move(front.source);
        out.push_back(std::move(released));
        entries_.pop_front();
    }
    return out;
}

std::optional<FinalQueue::SteadyClock::time_point> FinalQueue::next_deadline() const {
    // A settled front needs no timer, since release() pops it whatever the time.
    if (entries_.empty() || entries_.front().state == Entry::State::settled) return std::nullopt;
    return entries_.front().deadline;
}

std::size_t FinalQueue::waiting() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.state == Entry::State::waiting;
    }));
}

}  // namespace qm::translation
