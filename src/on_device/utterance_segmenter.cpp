/*
 * Turns a frame-by-frame speech flag into utterances held in one sample buffer. While closed,
 * push() keeps a short rolling pre-roll; on a start that audio becomes the head of the utterance,
 * and later frames are appended until enough silence closes it. Positions are counted in samples
 * from the start of the stream. After Event::ended the samples wait for take(), and the next start
 * overwrites them.
 */
#include "on_device/utterance_segmenter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qm::on_device {

UtteranceSegmenter::UtteranceSegmenter(SegmenterSettings settings) : settings_(settings) {}

std::size_t UtteranceSegmenter::frames(double seconds) const {
    // The negated test sends NaN to zero as well as negative values.
    if (!(seconds > 0)) return 0;
    return static_cast<std::size_t>(std::lround(seconds * kSampleRate / kFrameSamples));
}

double UtteranceSegmenter::speech_seconds() const {
    return static_cast<double>(last_speech_end_ - first_speech_) / kSampleRate;
}

UtteranceSegmenter::Event UtteranceSegmenter::push(std::span<const float> frame, bool speech) {
    if (frame.size() != kFrameSamples) throw std::invalid_argument("a segmenter frame is 10 ms");
    const std::int64_t frame_start = stream_samples_;
    stream_samples_ += static_cast<std::int64_t>(kFrameSamples);
    // Read before last_was_speech_ is overwritten, so it still describes the previous frame.
    const bool starts = !open_ && speech && last_was_speech_ && frame_start >= gap_until_;
    last_was_speech_ = speech;

    if (!open_ && !starts) {
        pre_roll_.insert(pre_roll_.end(), frame.begin(), frame.end());
        // The buffer before speech, and the frame that may be its first.
        const std::size_t keep = (frames(settings_.pre_recording_buffer) + 1) * kFrameSamples;
        while (pre_roll_.size() > keep) pre_roll_.pop_front();
        return Event::none;
    }
    if (starts) {
        open_ = true;
        samples_.assign(pre_roll_.begin(), pre_roll_.end());
        start_sample_ = frame_start - static_cast<std::int64_t>(pre_roll_.size());
        pre_roll_.clear();
        // Speech began one frame back, with the first of the two speech frames, which is already
        // the tail of the pre-roll.
        first_speech_ = frame_start - static_cast<std::int64_t>(kFrameSamples);
        last_speech_end_ = stream_samples_;
        silent_frames_ = 0;
        samples_.insert(samples_.end(), frame.begin(), frame.end());
        return Event::started;
    }
    samples_.insert(samples_.end(), frame.begin(), frame.end());
    if (speech) {
        silent_frames_ = 0;
        last_speech_end_ = stream_samples_;
        return Event::none;
    }
    // 0.3 s is 30 silent frames in a row; a setting of zero still needs one. These frames stay in
    // samples_.
    if (++silent_frames_ < std::max(frames(settings_.post_speech_silence), std::size_t{1})) return Event::none;
    open_ = false;
    gap_until_ = stream_samples_ + static_cast<std::int64_t>(frames(settings_.min_gap) * kFrameSamples);
    // The closing silence is not counted as speech. The tiny margin keeps speech of exactly
    // min_length, such as 50 frames for 0.5 s, from failing through rounding.
    if (speech_seconds() + 1e-9 < settings_.min_length) {
        samples_.clear();
        return Event::discarded;
    }
    return Event::ended;
}

std::vector<float> UtteranceSegmenter::take() {
    std::vector<float> out;
    out.swap(samples_);
    return out;
}

std::optional<std::vector<float>> UtteranceSegmenter::flush() {
    if (!open_) return std::nullopt;
    open_ = false;
    last_was_speech_ = false;
    return take();
}

void UtteranceSegmenter::drop_front(std::size_t count) {
    count = std::min(count, samples_.size());
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
    // Both positions move with the cut, so speech_seconds() measures only what is left.
    start_sample_ += static_cast<std::int64_t>(count);
    first_speech_ = std::max(first_speech_, start_sample_);
}

}  // namespace qm::on_device
