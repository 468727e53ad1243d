#pragma once

#include <span>
#include <vector>

#include "whisper/model_config.h"

namespace qm::whisper {

// Slaney-normalised triangular filters on the Slaney mel scale from 0 Hz to half the
// sampling rate: [n_mels × (n_fft / 2 + 1)], computed in double precision.
std::vector<float> mel_filter_bank(int n_mels, int n_fft, int sampling_rate);

// The log-mel spectrogram the model reads, computed as the reference feature extractor
// does: the samples padded with zeros (or cut) to the window, a centred STFT with reflected
// edges and a periodic Hann window, the power spectrum through the mel filters, log10 above
// 1e-10, floored at the maximum − 8, then (x + 4) / 4.
class FeatureExtractor {
public:
    explicit FeatureExtractor(const ModelConfig& config);

    int mel_bins() const { return n_mels_; }
    int window_frames() const { return n_frames_; }

    // [mel_bins() × frames], frame-major within each bin (the reference layout). `frames`
    // (0: the whole window) keeps only the window's first frames; the floor then comes from
    // those. Samples are 16-bit PCM scaled to [-1, 1) at the model's sampling rate.
    std::vector<float> compute(std::span<const float> samples, int threads, int frames = 0) const;

private:
    int n_fft_;
    int hop_;
    int n_mels_;
    int n_samples_;
    int n_frames_;
    std::vector<float> window_;
    std::vector<float> filters_;  // [n_mels × bins]
};

}  // namespace qm::whisper
