/*
 * Turns timed finals into caption cues, holding the newest one back in `pending_` until its
 * successor's start is known. Adding a final splits its text, shares its time span over the pieces
 * and settles the held cue as each new piece arrives. The caller must finish after the last final,
 * or the held cue is lost.
 */
#include "captions/cue_builder.h"

#include "captions/caption_text.h"

#include <algorithm>

namespace qm::captions {

std::vector<Cue> CueBuilder::add(const TimedText& final_result) {
    const std::string cleaned = clean_caption_text(final_result.text);
    const auto groups = split_into_cues(cleaned);
    if (groups.empty()) return {};

    // Shares of the final's span by characters; the last cue ends where the final ends.
    std::vector<std::size_t> weights;
    std::size_t total = 0;
    for (const auto& lines : groups) {
        std::size_t chars = 0;
        for (const auto& line : lines) chars += char_count(line);
        weights.push_back(chars);
        total += chars;
    }
    // A start before 0 is moved to 0, and an end before the start gives a length of 0, which
    // settling later stretches to the minimum.
    const std::int64_t start = std::max<std::int64_t>(final_result.start_ms, 0);
    const std::int64_t length = std::max<std::int64_t>(final_result.end_ms - start, 0);

    std::vector<Cue> settled;
    std::size_t before = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        Cue cue;
        // `total` is not zero, as each group holds at least one character. Multiplying before
        // dividing keeps the rounding small: 60 and 20 characters over 1000 to 5000 ms give 1000
        // to 4000 and 4000 to 5000.
        cue.start_ms = start + length * static_cast<std::int64_t>(before) / static_cast<std::int64_t>(total);
        before += weights[i];
        cue.end_ms = start + length * static_cast<std::int64_t>(before) / static_cast<std::int64_t>(total);
        cue.lines = groups[i];
        // Time order: a cue never starts before (or with) the one held back.
        if (pending_) {
            cue.start_ms = std::max(cue.start_ms, pending_->start_ms + 1);
            settled.push_back(settle(std::move(*pending_), cue.start_ms));
        }
        pending_ = std::move(cue);
    }
    return settled;
}

std::optional<Cue> CueBuilder::finish() {
    if (!pending_) return std::nullopt;
    Cue last = settle(std::move(*pending_), std::nullopt);
    // Moving the cue out does not empty the optional; without the reset a second call would return
    // a leftover cue.
    pending_.reset();
    return last;
}

Cue CueBuilder::settle(Cue cue, std::optional<std::int64_t> next_start) const {
    // The order of the limits matters, as the next start wins over the minimum: 1000 to 1200 is
    // stretched to 2000, then cut to 1500 if the next cue starts there.
    cue.end_ms = std::max(cue.end_ms, cue.start_ms + kMinCueMs);
    cue.end_ms = std::min(cue.end_ms, cue.start_ms + kMaxCueMs);
    if (next_start) cue.end_ms = std::min(cue.end_ms, *next_start);
    return cue;
}

std::vector<Cue> build_cues(const std::vector<TimedText>& finals) {
    CueBuilder builder;
    std::vector<Cue> cues;
    for (const auto& final_result : finals) {
        auto settled = builder.add(final_result);
        cues.insert(cues.end(), std::make_move_iterator(settled.begin()),
                    std::make_move_iterator(settled.end()));
    }
    if (auto last = builder.finish()) cues.push_back(std::move(*last));
    return cues;
}

}  // namespace qm::captions
