#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>

namespace webrtc {
class AudioProcessing;
}

namespace qm::on_device {

// Tells speech from silence and noise in 10 ms frames. WebRTC's voice detection (a spectral
// model) alone calls loud stationary noise speech nearly all the time (measured: pink and
// brown noise over 99 % of frames), so a frame counts as speech only when it is also clearly
// louder than the noise floor: the quietest level of the last second (speech dips between
// words; a fan or hiss does not). A new steady noise is taken for speech for up to a second,
// which the no-speech gate then refuses.
class VoiceActivityDetector {
public:
    static constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16 kHz

    // `sensitivity` 0-3: how strictly WebRTC's detector demands speech (3 is the strictest,
    // like webrtcvad's aggressiveness); values outside are clamped.
    explicit VoiceActivityDetector(int sensitivity);
    ~VoiceActivityDetector();
    VoiceActivityDetector(const VoiceActivityDetector&) = delete;
    VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

    // One frame of kFrameSamples samples in [-1, 1].
    bool is_speech(std::span<const float> frame);
    // The smoothed level (mean square) of the last frame, for choosing quiet cut points.
    double level() const { return smoothed_; }

    // How much louder than the floor a speech frame must be (a power ratio; 3 ≈ 4.8 dB).
    static constexpr double kAboveFloor = 3.0;
    // Below this level (about -70 dBFS) nothing is speech.
    static constexpr double kSilenceLevel = 1e-7;

private:
    bool louder_than_floor(double energy);

    std::unique_ptr<webrtc::AudioProcessing> apm_;
    double smoothed_ = -1.0;
    std::deque<double> block_minima_;  // the quietest level of each half second
    double block_min_ = 0.0;
    int frames_in_block_ = 0;
};

}  // namespace qm::on_device
