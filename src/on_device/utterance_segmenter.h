#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qm::on_device {

// Timings of the segmentation, in seconds.
struct SegmenterSettings {
    double pre_recording_buffer = 0.2;  // audio kept from before speech starts
    double post_speech_silence = 0.3;   // silence that ends an utterance
    double min_length = 0.5;            // shorter speech gives no final
    double min_gap = 0.0;               // after an utterance, before the next may start
};

// Cuts a stream of 10 ms frames, each marked speech or not, into utterances. An utterance
// opens on two speech frames in a row (one frame is a click), takes the pre-recording
// buffer with it, and ends after `post_speech_silence` without speech; one whose speech
// (first to last speech frame) is shorter than `min_length` is discarded.
class UtteranceSegmenter {
public:
    enum class Event { none, started, ended, discarded };
    static constexpr std::size_t kFrameSamples = 160;
    static constexpr int kSampleRate = 16000;

    explicit UtteranceSegmenter(SegmenterSettings settings);

    Event push(std::span<const float> frame, bool speech);

    bool open() const { return open_; }
    // The open (or just ended) utterance's samples, pre-recording buffer included.
    const std::vector<float>& samples() const { return samples_; }
    // Where the utterance's first sample lies in the stream, in samples.
    std::int64_t start_sample() const { return start_sample_; }
    std::int64_t stream_samples() const { return stream_samples_; }
    // Seconds of the utterance, and of its speech so far (first to last speech frame).
    double seconds() const { return static_cast<double>(samples_.size()) / kSampleRate; }
    double speech_seconds() const;

    // Takes the ended utterance's samples (after Event::ended).
    std::vector<float> take();
    // Ends the open utterance at once (a stop): its samples when it held speech at all.
    std::optional<std::vector<float>> flush();
    // Drops the first `count` samples of the open utterance (a piece already committed).
    void drop_front(std::size_t count);

private:
    std::size_t frames(double seconds) const;

    const SegmenterSettings settings_;
    std::deque<float> pre_roll_;
    std::vector<float> samples_;
    bool open_ = false;
    bool last_was_speech_ = false;
    std::size_t silent_frames_ = 0;
    std::int64_t stream_samples_ = 0;
    std::int64_t start_sample_ = 0;
    std::int64_t first_speech_ = 0;  // stream sample positions
    std::int64_t last_speech_end_ = 0;
    std::int64_t gap_until_ = 0;     // no start before this stream position
};

}  // namespace qm::on_device
