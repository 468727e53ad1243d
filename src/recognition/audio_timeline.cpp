/*
 * Keeps a list of runs that ties sample counts on one connection to places in the recording.
 * Sending appends or extends runs, lookups walk them in index order, and forget_before trims the
 * front.
 */
#include "recognition/audio_timeline.h"

#include <algorithm>
#include <cmath>

namespace qm {

void AudioTimeline::sent(std::uint64_t position, std::uint64_t samples) {
    if (samples == 0) return;
    if (!runs_.empty()) {
        Run& last = runs_.back();
        // Extends the last run when the new audio follows it directly. After sent(0, 1024) and
        // sent(1024, 1024) there is one run; sent(5000, 1024) then opens a second at index 2048.
        if (last.index + last.samples == sent_ && last.position + last.samples == position) {
            last.samples += samples;
            sent_ += samples;
            return;
        }
    }
    runs_.push_back(Run{sent_, position, samples});
    sent_ += samples;
}

std::uint64_t AudioTimeline::last_position_end() const {
    return runs_.empty() ? 0 : runs_.back().position + runs_.back().samples;
}

std::uint64_t AudioTimeline::to_samples(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    const double samples = std::round(seconds * static_cast<double>(kSampleRate));
    // Casting a double of 2^64 or more to uint64_t is undefined, so values from slightly below
    // that saturate.
    return samples >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(samples);
}

void AudioTimeline::for_each_range(std::uint64_t from, std::uint64_t to,
                                   const std::function<void(std::uint64_t, std::uint64_t)>& covered) const {
    for (const Run& run : runs_) {
        const std::uint64_t a = std::max(from, run.index);
        const std::uint64_t b = std::min(to, run.index + run.samples);
        // With 2048 samples sent from position 0 and then 1024 from 5000, [2000, 2100) yields
        // (2000, 2048) and (5000, 5052).
        if (a < b) covered(run.position + (a - run.index), run.position + (b - run.index));
    }
}

std::uint64_t AudioTimeline::position_of(std::uint64_t index) const {
    if (runs_.empty()) return 0;
    const Run* nearest = &runs_.front();
    for (const Run& run : runs_) {
        if (index < run.index) break;
        nearest = &run;
    }
    // Possible once forget_before has removed earlier runs; the unsigned subtraction below would
    // wrap.
    if (index < nearest->index) return nearest->position;
    return nearest->position + std::min(index - nearest->index, nearest->samples);
}

// The last run stays whatever the index, so last_position_end and position_of still have something
// to answer from.
void AudioTimeline::forget_before(std::uint64_t index) {
    while (runs_.size() > 1 && runs_.front().index + runs_.front().samples <= index) runs_.pop_front();
}

}  // namespace qm
