/*
 * Keeps captured PCM as an ordered list of pieces, with gaps where audio was covered or dropped.
 * New audio joins at the tail, covering cuts ranges out anywhere, and trimming takes from the head
 * once kept_ passes the capacity; each of these must move kept_ by exactly the samples it adds or
 * removes. Positions count samples while the strings hold bytes, hence the factor of two. Reading
 * copies audio and removes nothing.
 */
#include "recognition/gap_audio_buffer.h"

#include <algorithm>

namespace qm {

GapAudioBuffer::GapAudioBuffer(std::size_t capacity_samples)
    : capacity_(std::max<std::size_t>(capacity_samples, 1)) {}

void GapAudioBuffer::append(std::string_view pcm) {
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return;
    pcm = pcm.substr(0, samples * 2);
    // Joining needs the last piece to reach end_: once its tail has been covered, audio appended
    // there would get too early a position.
    if (!pieces_.empty() && pieces_.back().end() == end_ && pieces_.back().pcm.size() < 4096) {
        pieces_.back().pcm.append(pcm);  // keeps small captures in a few pieces
    } else {
        pieces_.push_back(Piece{end_, std::string(pcm)});
    }
    end_ += samples;
    kept_ += samples;
    if (kept_ > capacity_) drop_oldest(kept_ - capacity_);
}

// Leaves out the overlap with the in-flight range: with 100 to 200 in flight, dropping 50 to 150
// counts only 50 samples as lost.
std::uint64_t GapAudioBuffer::counted_loss(std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t a = std::max(from, in_flight_from_);
    const std::uint64_t b = std::min(to, in_flight_to_);
    return (to - from) - (a < b ? b - a : 0);
}

void GapAudioBuffer::drop_oldest(std::size_t samples) {
    while (samples > 0 && !pieces_.empty()) {
        Piece& front = pieces_.front();
        const std::size_t have = front.pcm.size() / 2;
        const std::size_t take = std::min(have, samples);
        dropped_ += counted_loss(front.start, front.start + take);
        if (take == have) {
            pieces_.pop_front();
        } else {
            front.pcm.erase(0, take * 2);
            front.start += take;
        }
        kept_ -= take;
        samples -= take;
    }
}

void GapAudioBuffer::cover(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    // The first piece that ends after `from`.
    auto it = std::partition_point(pieces_.begin(), pieces_.end(),
                                   [&](const Piece& p) { return p.end() <= from; });
    while (it != pieces_.end() && it->start < to) {
        const std::uint64_t cut_from = std::max(from, it->start);
        const std::uint64_t cut_to = std::min(to, it->end());
        const std::size_t head = static_cast<std::size_t>(cut_from - it->start);
        const std::size_t tail = static_cast<std::size_t>(it->end() - cut_to);
        kept_ -= static_cast<std::size_t>(cut_to - cut_from);
        if (head == 0 && tail == 0) {
            it = pieces_.erase(it);
        } else if (head == 0) {
            it->pcm.erase(0, (cut_to - it->start) * 2);
            it->start = cut_to;
            ++it;
        } else if (tail == 0) {
            it->pcm.resize(head * 2);
            ++it;
        } else {
            // Covered in the middle: keep both ends.
            Piece right{cut_to, it->pcm.substr((cut_to - it->start) * 2)};
            // The right end was copied out first, because this resize discards it. A piece from 0
            // to 100 covered from 30 to 60 shrinks to 0 to 30, and 60 to 100 goes in after it.
            it->pcm.resize(head * 2);
            it = pieces_.insert(std::next(it), std::move(right));
            ++it;
        }
    }
}

void GapAudioBuffer::set_in_flight(std::uint64_t from, std::uint64_t to) {
    in_flight_from_ = from;
    // A reversed range becomes an empty one, so counted_loss finds no overlap with it.
    in_flight_to_ = std::max(from, to);
}

std::optional<GapAudioBuffer::Slice> GapAudioBuffer::read(std::uint64_t from, std::size_t max_samples,
                                                          std::uint64_t until) const {
    if (max_samples == 0) return std::nullopt;
    const auto it = std::partition_point(pieces_.begin(), pieces_.end(),
                                         [&](const Piece& p) { return p.end() <= from; });
    if (it == pieces_.end()) return std::nullopt;
    const std::uint64_t start = std::max(from, it->start);
    if (start >= until) return std::nullopt;
    // Also stops at the piece's end, so a slice can be shorter than max_samples although more
    // audio follows; callers go on from the slice's end.
    const std::uint64_t stop = std::min({it->end(), until, start + max_samples});
    Slice slice;
    slice.start = start;
    slice.pcm = it->pcm.substr((start - it->start) * 2, (stop - start) * 2);
    return slice;
}

void GapAudioBuffer::reset() {
    pieces_.clear();
    end_ = 0;
    kept_ = 0;
    dropped_ = 0;
    in_flight_from_ = in_flight_to_ = 0;
}

}  // namespace qm
