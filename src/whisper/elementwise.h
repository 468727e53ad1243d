#pragma once

#include <cstddef>
#include <cstdint>

// The per-row loops under the kernels, compiled twice (elementwise.inc): once for any x86-64
// and once for AVX2 with FMA, chosen once by what the CPU has. Internal to the kernels.
namespace qm::whisper {

struct ElementwiseKernels {
    void (*layer_norm_row)(const float* x, float* y, const float* gamma, const float* beta, int n,
                           float eps);
    void (*bias_gelu_row)(float* x, const float* bias, int n);  // bias may be null
    // x[i] = exp(x[i] - max x); returns Σ x[i].
    float (*exp_shifted_row)(float* x, int n);
    void (*scale_row)(float* x, float s, int n);
    void (*add_row)(float* y, const float* x, std::size_t n);
    float (*dot)(const float* a, const float* b, int n);
    void (*axpy)(float* y, float a, const float* x, int n);  // y += a·x
    // q = round(x / scale) + zero within [0, levels]; the row's range spans the levels.
    void (*quantize_row)(const float* x, int n, int levels, std::uint8_t* q, float* scale,
                         std::int32_t* zero);
    // y[j] = x_scale · w_scales[j] · (acc[j] − zero · row_sums[j]) + bias[j]
    void (*dequantize_row)(const std::int32_t* acc, int n, float x_scale, std::int32_t zero,
                           const float* w_scales, const std::int32_t* row_sums, const float* bias,
                           float* y);
};

const ElementwiseKernels& elementwise_generic();
const ElementwiseKernels& elementwise_avx2();
// The variant for this CPU.
const ElementwiseKernels& elementwise();

}  // namespace qm::whisper
