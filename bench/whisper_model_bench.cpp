// Speed of the Whisper model's parts on this machine: log-mel of a 30 s window, the encoder
// over a full and a 10 s window, a greedy decoder step (30 tokens in) and a step of 5 beams,
// and the output projection alone. Medians of several calls.
// Usage: bench_whisper_model_bench MODEL_FOLDER [float32|int8] [threads] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "whisper/compute.h"
#include "whisper/model.h"

namespace {

using Clock = std::chrono::steady_clock;

// Only the call itself lies between the two clock readings. The middle of the sorted samples is
// returned, so a slow first call or a stray pause hardly moves it; for an even count it is the
// upper of the two middle values, e.g. index 5 of 10.
double median_ms(int repeats, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The fixed seed repeats the same noise on each run with the same standard library, so timings can
// be compared. Sample i lies at i / 16000 s, and the two sines together stay within 0.3.
std::vector<float> test_signal(int samples) {
    // A voiced-like signal: a few harmonics under noise, so the spectrum is not degenerate.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> s(samples);
    for (int i = 0; i < samples; ++i) {
        const double t = i / 16000.0;
        s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 360 * t)) +
               noise(random);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER [float32|int8] [threads] [repeats]\n", argv[0]);
        return 2;
    }
    const std::string type = argc > 2 ? argv[2] : "int8";
    const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    using namespace qm::whisper;

    const auto load_start = Clock::now();
    const auto model = WhisperModel::load(argv[1], type, threads);
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
    const ModelConfig& c = model->config();
    const CpuFeatures& cpu = cpu_features();
    std::printf("model %s, %s, %d threads (avx2 %d, avx512 %d, vnni %d); load %.0f ms\n", argv[1],
                compute_type_name(model->compute_type()), model->threads(), cpu.avx2, cpu.avx512, cpu.vnni,
                load_ms);

    const std::vector<float> audio = test_signal(c.n_samples);
    std::vector<float> mel;
    // Makes at least ten calls, whatever the argument. The last result stays in mel, which the
    // encoder takes next.
    const double features_ms = median_ms(std::max(repeats, 10), [&] { mel = model->log_mel(audio); });
    std::printf("features, 30 s:             %8.2f ms\n", features_ms);

    AudioContext context;
    // Keeps the context of the last run. The decoder below is built from it, so this has to come
    // first.
    const double encoder_ms = median_ms(repeats, [&] { context = model->encode(mel); });
    std::printf("encoder, 30 s window:       %8.1f ms\n", encoder_ms);
    const int short_frames = c.n_frames / 3;
    const std::vector<float> short_mel = model->log_mel(audio, short_frames);
    // The result is dropped, so context still belongs to the full window when the decoder is made.
    const double short_ms = median_ms(repeats, [&] { model->encode(short_mel, short_frames); });
    std::printf("encoder, 10 s window:       %8.1f ms\n", short_ms);

    const auto decoder = model->decoder(context);
    std::vector<int> prefix(30);
    for (int i = 0; i < 30; ++i) prefix[i] = 400 + i * 13;
    const int steps = 20;
    // Takes the median over single steps, not rounds: 5 repeats give 2 rounds of 20 steps, so 40
    // samples. The max keeps one round when repeats / 2 is 0, and begin stays outside the timing.
    auto step_ms = [&](int beams) {
        std::vector<int> source(beams), tokens(beams);
        std::vector<double> times;
        for (int r = 0; r < std::max(1, repeats / 2); ++r) {
            decoder->begin(prefix, beams);
            for (int s = 0; s < steps; ++s) {
                for (int b = 0; b < beams; ++b) {
                    // With 5 beams the sources rotate: step 0 gives 0, 1, 2, 3, 4 and step 1 gives
                    // 1, 2, 3, 4, 0. With one beam the source is always 0.
                    source[b] = (b + s) % beams;
                    // The stride of 17 exceeds the 5 beams, so no id repeats within a round: step
                    // 0 ends at 1004 and step 1 starts at 1017.
                    tokens[b] = 1000 + 17 * s + b;
                }
                const auto start = Clock::now();
                decoder->step(source, tokens);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    std::printf("decoder step, greedy:       %8.2f ms\n", step_ms(1));
    std::printf("decoder step, 5 beams:      %8.2f ms\n", step_ms(5));
    const double begin_ms = median_ms(repeats, [&] { decoder->begin(prefix, 1); });
    std::printf("decoder begin, 30 tokens:   %8.2f ms\n", begin_ms);

    const ModelWeights& w = model->weights();
    std::vector<float> x(c.d_model, 0.1f), logits(c.vocab_size);
    // Declared outside the timed call, so one scratch object serves the repeats.
    Int8Scratch scratch;
    const double projection_ms = median_ms(std::max(repeats, 10), [&] {
        // Follows the form of the loaded model's own output weights. Either way one row of d_model
        // inputs gives vocab_size logits.
        if (w.output.quantized.empty()) {
            gemm_nt(model->threads(), x.data(), c.d_model, w.output.weight, 1, c.vocab_size, c.d_model, nullptr,
                    logits.data(), c.vocab_size);
        } else {
            gemm_nt_int8(model->threads(), x.data(), c.d_model, w.output.quantized, 1, nullptr, logits.data(),
                         c.vocab_size, scratch);
        }
    });
    std::printf("output projection alone:    %8.2f ms\n", projection_ms);
    return 0;
}
