/*
 * Decides for each 10 ms frame whether it holds speech, by requiring both WebRTC's verdict and a
 * level well above the recent noise floor. The level is smoothed, and its minimum per block goes
 * into a short history whose smallest value is the floor. Both parts carry state from frame to
 * frame, so frames must arrive in stream order.
 */
#include "on_device/voice_activity_detector.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qm::on_device {
namespace {

constexpr int kFramesPerBlock = 25;   // a quarter of a second
constexpr std::size_t kBlocks = 4;    // one second of floor history
constexpr double kSmoothing = 0.2;    // about 50 ms

}  // namespace

VoiceActivityDetector::VoiceActivityDetector(int sensitivity)
    : apm_(webrtc::AudioProcessing::Create()) {
    if (!apm_) throw std::runtime_error("WebRTC audio processing could not be created");
    const int strictness = std::clamp(sensitivity, 0, 3);
    // Likelihood runs the other way: kVeryLowLikelihood is the strictest.
    const auto likelihood = static_cast<webrtc::VoiceDetection::Likelihood>(3 - strictness);
    webrtc::VoiceDetection* vd = apm_->voice_detection();
    if (vd->Enable(true) != 0 || vd->set_likelihood(likelihood) != 0 || vd->set_frame_size_ms(10) != 0) {
        throw std::runtime_error("WebRTC voice detection could not be set up");
    }
}

// Defined here because the header only forward-declares AudioProcessing, and unique_ptr needs the
// complete type to delete it.
VoiceActivityDetector::~VoiceActivityDetector() = default;

bool VoiceActivityDetector::is_speech(std::span<const float> frame) {
    if (frame.size() != kFrameSamples) throw std::invalid_argument("a detector frame is 10 ms");
    webrtc::AudioFrame audio;
    audio.sample_rate_hz_ = 16000;
    audio.num_channels_ = 1;
    audio.samples_per_channel_ = kFrameSamples;
    double energy = 0.0;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const float x = std::clamp(frame[i], -1.0f, 1.0f);
        energy += static_cast<double>(x) * x;
        // Scaling by 32767 keeps a full-scale 1.0 within 16 bits.
        audio.data_[i] = static_cast<std::int16_t>(std::lround(x * 32767.0f));
    }
    energy /= kFrameSamples;
    // Runs before WebRTC can fail, so the floor history advances with every frame of the right
    // size.
    const bool loud = louder_than_floor(energy);
    if (apm_->ProcessStream(&audio) != 0) return false;
    return loud && apm_->voice_detection()->stream_has_voice();
}

bool VoiceActivityDetector::louder_than_floor(double energy) {
    // A negative value means no frame yet: the first energy is taken whole, later ones add a
    // fifth.
    smoothed_ = smoothed_ < 0 ? energy : (1.0 - kSmoothing) * smoothed_ + kSmoothing * energy;
    block_min_ = frames_in_block_ == 0 ? smoothed_ : std::min(block_min_, smoothed_);
    if (++frames_in_block_ == kFramesPerBlock) {
        block_minima_.push_back(block_min_);
        // Dropping the oldest block lets the floor rise again once a quiet stretch is past.
        if (block_minima_.size() > kBlocks) block_minima_.pop_front();
        frames_in_block_ = 0;
    }
    // Until the first half second is over, the quietest level so far is the floor.
    double floor = block_min_;
    if (!block_minima_.empty()) {
        floor = *std::min_element(block_minima_.begin(), block_minima_.end());
        if (frames_in_block_ > 0) floor = std::min(floor, block_min_);
    }
    // With a floor of 1e-5 the level must exceed 3e-5; with a floor of zero, kSilenceLevel
    // decides. The first frame is its own floor and so is not speech.
    return smoothed_ > std::max(kSilenceLevel, floor * kAboveFloor);
}

}  // namespace qm::on_device
