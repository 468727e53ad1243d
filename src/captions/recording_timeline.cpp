#include "captions/recording_timeline.h"

#include <algorithm>

namespace qm::captions {

std::int64_t RecordingTimeline::elapsed_ms(std::chrono::steady_clock::time_point when) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(when - capture_start_);
    return std::max<std::int64_t>(elapsed.count(), 0);
}

TimeRange RecordingTimeline::place(const std::optional<AudioSpan>& given,
                                   std::chrono::steady_clock::time_point received) {
    TimeRange range;
    if (given) {
        range.end_ms = std::max<std::int64_t>(given->end_ms, 0);
        range.start_ms = std::clamp<std::int64_t>(given->start_ms, 0, range.end_ms);
        if (!given->from_recogniser)
            range.start_ms = std::max(range.start_ms, range.end_ms - kMaxEstimatedSpanMs);
    } else {
        // Only the time of receipt: the final ends then and began where the previous one
        // ended (or at the start of capture), but not more than the longest cue earlier.
        range.end_ms = elapsed_ms(received);
        range.start_ms = std::max(previous_end_ms_, range.end_ms - kMaxEstimatedSpanMs);
        range.start_ms = std::clamp<std::int64_t>(range.start_ms, 0, range.end_ms);
    }
    previous_end_ms_ = std::max(previous_end_ms_, range.end_ms);
    return range;
}

}  // namespace qm::captions
