#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The model's arithmetic. Matrices are row-major; `ld*` are row strides in elements. Every
// kernel taking `threads` splits its work into that many parts inside one parallel region
// of its own; the others run on the calling thread. kernels_scalar.h holds a slow, plain
// twin of each, which the tests compare against.
namespace qm::whisper {

// A weight matrix [rows × cols] quantised per row (output channel), symmetric:
// w[r][c] ≈ scales[r] * values[r * cols + c].
struct QuantizedMatrix {
    int rows = 0;
    int cols = 0;
    std::vector<std::int8_t> values;
    std::vector<float> scales;
    std::vector<std::int32_t> row_sums;  // Σ_c values[r][c], for the activations' zero points
    bool empty() const { return values.empty(); }
};
QuantizedMatrix quantize_rows(const float* w, int rows, int cols, int threads);

// The activations of one int8 product: allocated by reserve(), reused by every call.
struct Int8Scratch {
    std::vector<std::uint8_t> values;
    std::vector<float> scales;
    std::vector<std::int32_t> zeros;
    std::vector<std::int32_t> accumulators;
    void reserve(int m, int k, int n);
};

// y[m × n] = x[m × k] · wᵀ + bias, w [n × k] (ld k); bias may be null.
void gemm_nt(int threads, const float* x, int ldx, const float* w, int m, int n, int k,
             const float* bias, float* y, int ldy);
// y[m × n] = x[m × k] · wᵀ + beta · y, w [n × k] with row stride ldw (ldw ≥ k).
void gemm_nt_strided(int threads, const float* x, int ldx, const float* w, int ldw, int m, int n,
                     int k, float beta, float* y, int ldy);
// The same with w quantised and each row of x quantised to 8 bits (asymmetric, per row) on
// the way in. Grows `scratch` if it is too small (callers reserve it beforehand).
void gemm_nt_int8(int threads, const float* x, int ldx, const QuantizedMatrix& w, int m,
                  const float* bias, float* y, int ldy, Int8Scratch& scratch);

// Layer normalisation of each row of x [m × n] over its n values.
void layer_norm(int threads, const float* x, int ldx, int m, int n, const float* gamma,
                const float* beta, float* y, int ldy, float eps = 1e-5f);
// x[m × n] = gelu(x + bias) (the erf form), bias [n] may be null.
void bias_gelu(int threads, float* x, int ldx, int m, int n, const float* bias);
// y[i] += x[i].
void add_to(int threads, float* y, const float* x, std::size_t n);

// Each row of x [m × n] replaced by its softmax.
void softmax_rows(float* x, int ldx, int m, int n);

// Scores of `rows` query rows of one head against `keys` keys: rows × keys floats.
struct AttentionScratch {
    std::vector<float> scores;
    void reserve(int threads, int keys);
};
// The query rows one attention task handles: big enough for the score product to run near
// GEMM speed, small enough for its scores to stay in the core's cache.
inline constexpr int kAttentionBlock = 256;

// One head, on the calling thread: out[rows × d] = softmax(scale · q kᵀ) v, q [rows × d],
// k and v [keys × d], d = head_dim. causal_start < 0: every row sees every key; otherwise
// row r sees keys [0, causal_start + r]. `scores` holds rows × keys floats.
void attend_head(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
                 float* out, int ldo, int rows, int keys, int head_dim, float scale,
                 int causal_start, float* scores);
// Every head (columns h·head_dim … of q, k, v and out), in blocks of kAttentionBlock query
// rows spread over the threads.
void attention(int threads, const float* q, int ldq, const float* k, int ldk, const float* v,
               int ldv, float* out, int ldo, int rows, int keys, int heads, int head_dim,
               float scale, int causal_start, AttentionScratch& scratch);

}  // namespace qm::whisper
