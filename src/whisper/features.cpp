/*
 * Computes log-mel features in two stages: the constructor prepares the window, the filters and
 * the FFT plan, then compute() turns samples into power spectra, mel energies and scaled
 * logarithms. compute() changes no member; what its calls share is the plan cache, whose mutex
 * covers both lookup and creation. Inside compute() the threads split the work by frame or by bin,
 * each writing its own part of the output.
 */
#include "whisper/features.h"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include "whisper/kernels.h"
#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

// The two branches meet at 1000 Hz, which is 15 mel. Above it, 27 mel multiply the frequency by
// 6.4, so 6400 Hz is 42 mel.
double hz_to_mel(double hz) {
    // Linear below 1 kHz, logarithmic above (Slaney's auditory toolbox).
    constexpr double kLinear = 200.0 / 3.0;
    constexpr double kBreakHz = 1000.0;
    const double log_step = std::log(6.4) / 27.0;
    if (hz < kBreakHz) return hz / kLinear;
    return kBreakHz / kLinear + std::log(hz / kBreakHz) / log_step;
}

// Inverse of hz_to_mel(), so the constants of both must change together.
double mel_to_hz(double mel) {
    constexpr double kLinear = 200.0 / 3.0;
    constexpr double kBreakHz = 1000.0;
    const double log_step = std::log(6.4) / 27.0;
    const double break_mel = kBreakHz / kLinear;
    if (mel < break_mel) return mel * kLinear;
    return kBreakHz * std::exp(log_step * (mel - break_mel));
}

// FFTW's planner is not thread-safe; its plans' execution on other arrays is. One plan per
// size, made once and kept for the process. Estimated, not measured: a measured plan
// depends on the timings of the moment, and so would the features' last bits.
struct PlanCache {
    std::mutex mutex;
    std::map<int, fftwf_plan> plans;
    ~PlanCache() {
        for (const auto& [size, plan] : plans) fftwf_destroy_plan(plan);
    }
};

fftwf_plan plan_for(int n_fft) {
    static PlanCache cache;
    const std::lock_guard lock(cache.mutex);
    auto& plans = cache.plans;
    auto it = plans.find(n_fft);
    if (it != plans.end()) return it->second;
    // These arrays serve the planning and are freed right after it; compute() passes its own when
    // it runs the plan. A failed plan throws before it can enter the cache.
    float* in = fftwf_alloc_real(n_fft);
    fftwf_complex* out = fftwf_alloc_complex(n_fft / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n_fft, in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
    if (!plan) throw ModelError("FFTW could not plan a transform of " + std::to_string(n_fft));
    plans.emplace(n_fft, plan);
    return plan;
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

std::vector<float> mel_filter_bank(int n_mels, int n_fft, int sampling_rate) {
    const int bins = n_fft / 2 + 1;
    const double top = hz_to_mel(sampling_rate / 2.0);
    std::vector<double> edges(n_mels + 2);  // Hz
    // The edges are evenly spaced in mel. Filter m rises from edge m, peaks at edge m + 1 and
    // falls to edge m + 2, hence two more edges than filters.
    for (int i = 0; i < n_mels + 2; ++i) edges[i] = mel_to_hz(top * i / (n_mels + 1));
    std::vector<float> filters(static_cast<std::size_t>(n_mels) * bins);
    for (int m = 0; m < n_mels; ++m) {
        // Gives each triangle unit area in Hz: one that is 200 Hz wide peaks at 0.01.
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int b = 0; b < bins; ++b) {
            const double hz = static_cast<double>(sampling_rate) / 2.0 * b / (bins - 1);
            const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            // Outside the triangle one of the slopes is negative, and the clamp turns that into
            // zero.
            filters[static_cast<std::size_t>(m) * bins + b] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

FeatureExtractor::FeatureExtractor(const ModelConfig& config)
    : n_fft_(config.n_fft),
      hop_(config.hop_length),
      n_mels_(config.num_mel_bins),
      n_samples_(config.n_samples),
      n_frames_(config.n_frames),
      window_(config.n_fft),
      filters_(mel_filter_bank(config.num_mel_bins, config.n_fft, config.sampling_rate)) {
    for (int i = 0; i < n_fft_; ++i) {
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n_fft_));
    }
    // Planning here brings a failure out at construction and leaves compute() a lookup.
    plan_for(n_fft_);
}

std::vector<float> FeatureExtractor::compute(std::span<const float> samples, int threads,
                                             int frames) const {
    if (frames <= 0 || frames > n_frames_) frames = n_frames_;
    const int bins = n_fft_ / 2 + 1;
    const int half = n_fft_ / 2;
    // The window's signal with n_fft / 2 reflected samples on either side.
    std::vector<float> padded(static_cast<std::size_t>(n_samples_) + n_fft_, 0.0f);
    const std::size_t kept = std::min(samples.size(), static_cast<std::size_t>(n_samples_));
    std::copy(samples.begin(), samples.begin() + kept, padded.begin() + half);
    // The mirror leaves out the edge sample itself: with half = 200, sample 0 sits at index 200
    // and index 199 copies index 201. The window must hold more than `half` samples for this to
    // stay within the signal.
    for (int i = 1; i <= half; ++i) {
        padded[half - i] = padded[half + i];
        padded[half + n_samples_ - 1 + i] = padded[half + n_samples_ - 1 - i];
    }

    const fftwf_plan plan = plan_for(n_fft_);
    std::vector<float> power(static_cast<std::size_t>(frames) * bins);
#pragma omp parallel num_threads(threads)
    {
        // A plan may run on other arrays only if they are aligned like those it was made with,
        // hence FFTW's allocator here too. Each thread needs its own pair, as every frame
        // overwrites them.
        const std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(n_fft_));
        const std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(bins));
#pragma omp for schedule(static)
        for (int t = 0; t < frames; ++t) {
            const float* frame = padded.data() + static_cast<std::size_t>(t) * hop_;
            float* x = in.get();
            for (int i = 0; i < n_fft_; ++i) x[i] = frame[i] * window_[i];
            fftwf_execute_dft_r2c(plan, x, out.get());
            float* p = power.data() + static_cast<std::size_t>(t) * bins;
            for (int b = 0; b < bins; ++b) p[b] = out.get()[b][0] * out.get()[b][0] + out.get()[b][1] * out.get()[b][1];
        }
    }

    std::vector<float> mel(static_cast<std::size_t>(frames) * n_mels_);  // [frames × n_mels]
    gemm_nt(threads, power.data(), bins, filters_.data(), frames, n_mels_, bins, nullptr, mel.data(),
            n_mels_);
    // Starts below the smallest logarithm possible, -10 from the 1e-10 clamp, so that a real value
    // replaces it.
    float top = -100.0f;
#pragma omp parallel for num_threads(threads) reduction(max : top) schedule(static)
    for (std::size_t i = 0; i < mel.size(); ++i) {
        mel[i] = std::log10(std::max(mel[i], 1e-10f));
        top = std::max(top, mel[i]);
    }
    const float floor = top - 8.0f;
    std::vector<float> features(static_cast<std::size_t>(n_mels_) * frames);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int m = 0; m < n_mels_; ++m) {
        for (int t = 0; t < frames; ++t) {
            // With a maximum of 1 the floor is -7 and the outputs run from -0.75 to 1.25. The loop
            // also transposes the result to bins first.
            features[static_cast<std::size_t>(m) * frames + t] =
                (std::max(mel[static_cast<std::size_t>(t) * n_mels_ + m], floor) + 4.0f) / 4.0f;
        }
    }
    return features;
}

}  // namespace qm::whisper
