/*
 * Computes each kernel's result directly from its definition, on one thread and without BLAS. Sums
 * are accumulated in double, or in 64-bit integers for the int8 product, and narrowed to float
 * when stored, which keeps rounding error small in the values used as a reference. The functions
 * share no state and do not call one another.
 */
#include "whisper/kernels_scalar.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm::whisper::scalar {

void gemm_nt(const float* x, int ldx, const float* w, int m, int n, int k, const float* bias,
             float* y, int ldy) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = bias ? bias[j] : 0.0;
            for (int c = 0; c < k; ++c) sum += double(x[i * ldx + c]) * w[static_cast<std::size_t>(j) * k + c];
            y[i * ldy + j] = static_cast<float>(sum);
        }
    }
}

// The range of each row is widened to include 0, so that 0 maps exactly to the zero point. For
// {-1, 3} and 255 levels the scale is 4/255 and the zero point 64, giving 0 and 255.
void gemm_nt_int8(const float* x, int ldx, const QuantizedMatrix& w, int m, const float* bias,
                  float* y, int ldy, int levels) {
    const int k = w.cols;
    std::vector<int> q(k);
    for (int i = 0; i < m; ++i) {
        const float* row = x + static_cast<std::size_t>(i) * ldx;
        float lo = 0.0f;
        float hi = 0.0f;
        for (int c = 0; c < k; ++c) {
            lo = std::min(lo, row[c]);
            hi = std::max(hi, row[c]);
        }
        // A row of zeros has no range; scale 1 avoids dividing by zero.
        const float scale = hi > lo ? (hi - lo) / static_cast<float>(levels) : 1.0f;
        const float zero = std::nearbyint(-lo / scale);
        for (int c = 0; c < k; ++c) {
            q[c] = static_cast<int>(std::clamp(std::nearbyint(row[c] * (1.0f / scale) + zero), 0.0f,
                                               static_cast<float>(levels)));
        }
        for (int j = 0; j < w.rows; ++j) {
            long long acc = 0;
            for (int c = 0; c < k; ++c) {
                // The zero point is subtracted from every element here, where the fast kernel
                // corrects the finished sum through row_sums; the integers agree.
                acc += static_cast<long long>(q[c] - static_cast<int>(zero)) *
                       w.values[static_cast<std::size_t>(j) * k + c];
            }
            y[static_cast<std::size_t>(i) * ldy + j] =
                static_cast<float>(double(scale) * w.scales[j] * double(acc) + (bias ? bias[j] : 0.0));
        }
    }
}

// The variance divides by n, not n - 1. With eps inside the root, a constant row stays finite and
// comes out as beta.
void layer_norm(const float* x, int ldx, int m, int n, const float* gamma, const float* beta,
                float* y, int ldy, float eps) {
    for (int i = 0; i < m; ++i) {
        const float* row = x + static_cast<std::size_t>(i) * ldx;
        double mean = 0.0;
        for (int c = 0; c < n; ++c) mean += row[c];
        mean /= n;
        double var = 0.0;
        for (int c = 0; c < n; ++c) var += (row[c] - mean) * (row[c] - mean);
        var /= n;
        const double inv = 1.0 / std::sqrt(var + eps);
        for (int c = 0; c < n; ++c) {
            y[static_cast<std::size_t>(i) * ldy + c] = static_cast<float>((row[c] - mean) * inv * gamma[c] + beta[c]);
        }
    }
}

// Multiplies a by the normal distribution function of a: 0 stays 0 and 1 becomes about 0.841.
void bias_gelu(float* x, int ldx, int m, int n, const float* bias) {
    for (int i = 0; i < m; ++i) {
        for (int c = 0; c < n; ++c) {
            float& v = x[static_cast<std::size_t>(i) * ldx + c];
            const double a = double(v) + (bias ? bias[c] : 0.0);
            v = static_cast<float>(0.5 * a * (1.0 + std::erf(a / std::sqrt(2.0))));
        }
    }
}

void softmax_rows(float* x, int ldx, int m, int n) {
    for (int i = 0; i < m; ++i) {
        float* row = x + static_cast<std::size_t>(i) * ldx;
        // With the maximum subtracted, the largest exponential is 1, so none overflows and the sum
        // is at least 1. Rows must not be empty, as the maximum is dereferenced.
        const double top = *std::max_element(row, row + n);
        double sum = 0.0;
        for (int c = 0; c < n; ++c) sum += std::exp(row[c] - top);
        for (int c = 0; c < n; ++c) row[c] = static_cast<float>(std::exp(row[c] - top) / sum);
    }
}

void attention(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
               float* out, int ldo, int rows, int keys, int heads, int head_dim, float scale,
               int causal_start) {
    std::vector<double> s(keys);
    for (int h = 0; h < heads; ++h) {
        const int col = h * head_dim;
        for (int r = 0; r < rows; ++r) {
            const int n = causal_start < 0 ? keys : std::min(keys, causal_start + r + 1);
            // Lies below any score that finite float inputs can produce.
            double top = -1e300;
            for (int t = 0; t < n; ++t) {
                double d = 0.0;
                for (int c = 0; c < head_dim; ++c) {
                    d += double(q[static_cast<std::size_t>(r) * ldq + col + c]) * k[static_cast<std::size_t>(t) * ldk + col + c];
                }
                s[t] = d * scale;
                top = std::max(top, s[t]);
            }
            double sum = 0.0;
            // Keeps the exponentials for the weighted sum of v; dividing by their sum waits until
            // the output is stored.
            for (int t = 0; t < n; ++t) sum += (s[t] = std::exp(s[t] - top));
            for (int c = 0; c < head_dim; ++c) {
                double o = 0.0;
                for (int t = 0; t < n; ++t) o += s[t] * v[static_cast<std::size_t>(t) * ldv + col + c];
                out[static_cast<std::size_t>(r) * ldo + col + c] = static_cast<float>(o / sum);
            }
        }
    }
}

}  // namespace qm::whisper::scalar
