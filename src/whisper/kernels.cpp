/*
 * Runs the model's matrix products, normalisation, activation and attention, with BLAS or oneDNN
 * for the larger products and the elementwise() table for work within a row. Products are split by
 * output column through parts_for and column_range, other work by row, chunk or head, so that
 * threads write disjoint parts of the output. The int8 path takes weights prepared by
 * quantize_rows and turns its integer sums back into floats before returning. Scratch buffers are
 * grown before the parallel region opens and then shared by its threads, so one scratch object
 * serves one call at a time.
 */
#include "whisper/kernels.h"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "whisper/compute.h"
#include "whisper/elementwise.h"

namespace qm::whisper {

namespace {

// Columns [begin, end) of n for part `part` of `parts`, in multiples of 16 so that every
// part's GEMM keeps whole vector tiles.
std::pair<int, int> column_range(int n, int part, int parts) {
    // With n = 40 and two parts there are 3 tiles: part 0 gets [0, 16) and part 1 gets [16, 40),
    // its end cut from 48 to n. A part's end is computed as the next part's begin, so the ranges
    // neither overlap nor leave gaps.
    const int tiles = (n + 15) / 16;
    const int begin = std::min(n, tiles * part / parts * 16);
    const int end = std::min(n, tiles * (part + 1) / parts * 16);
    return {begin, end};
}

// No more parts than 16-column tiles, so none is left idle, and at least one for num_threads: n =
// 40 with 8 threads gives 3.
int parts_for(int threads, int n) { return std::max(1, std::min(threads, (n + 15) / 16)); }

// Without VNNI, x86 adds pairs of u8 × s8 products in saturating 16-bit lanes. Two products of at
// most 127 · 127 sum to 32258, which fits; with 255 levels they could reach 64770 and be clipped.
int activation_levels() { return cpu_features().vnni ? 255 : 127; }

// Called first in each of our parallel regions: OpenBLAS and oneDNN size their own teams by
// omp_get_max_threads() (OpenBLAS even resets its process-wide count to it), and a team of
// one does not count as a parallel region for them. With the count at 1 for our workers,
// a library call always runs in place on its worker.
void libraries_in_place() { omp_set_num_threads(1); }

}  // namespace

// Scales each row by its own largest magnitude. A row {0.5, -1.27} gets scale 0.01, values {50,
// -127} and row sum -77.
QuantizedMatrix quantize_rows(const float* w, int rows, int cols, int threads) {
    QuantizedMatrix q;
    q.rows = rows;
    q.cols = cols;
    q.values.resize(static_cast<std::size_t>(rows) * cols);
    q.scales.resize(rows);
    q.row_sums.resize(rows);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int r = 0; r < rows; ++r) {
        const float* row = w + static_cast<std::size_t>(r) * cols;
        float top = 0.0f;
        for (int c = 0; c < cols; ++c) top = std::max(top, std::fabs(row[c]));
        // An all-zero row takes scale 1, which avoids dividing by zero and still stores zeros.
        const float scale = top > 0.0f ? top / 127.0f : 1.0f;
        std::int8_t* out = q.values.data() + static_cast<std::size_t>(r) * cols;
        std::int32_t sum = 0;
        for (int c = 0; c < cols; ++c) {
            const float v = std::clamp(std::nearbyint(row[c] / scale), -127.0f, 127.0f);
            out[c] = static_cast<std::int8_t>(v);
            sum += out[c];
        }
        q.scales[r] = scale;
        q.row_sums[r] = sum;
    }
    return q;
}

// Buffers grow but never shrink, so their size() may exceed what the current call uses; the layout
// follows m, k and n, not the vector sizes.
void Int8Scratch::reserve(int m, int k, int n) {
    const std::size_t mk = static_cast<std::size_t>(m) * k;
    const std::size_t mn = static_cast<std::size_t>(m) * n;
    if (values.size() < mk) values.resize(mk);
    if (scales.size() < static_cast<std::size_t>(m)) scales.resize(m);
    if (zeros.size() < static_cast<std::size_t>(m)) zeros.resize(m);
    if (accumulators.size() < mn) accumulators.resize(mn);
}

// Rows of w are columns of y, so a part takes rows [begin, end) of w and writes the same columns
// of y. w must be packed, with k as its stride.
void gemm_nt(int threads, const float* x, int ldx, const float* w, int m, int n, int k,
             const float* bias, float* y, int ldy) {
    if (m == 0 || n == 0) return;
    const int parts = parts_for(threads, n);
#pragma omp parallel num_threads(parts)
    {
        libraries_in_place();
        const auto [begin, end] = column_range(n, omp_get_thread_num(), parts);
        if (end > begin) {
            // The bias is laid into y first and beta = 1 makes BLAS add the product to it. Without
            // a bias, beta = 0 overwrites whatever y held.
            if (bias) {
                for (int i = 0; i < m; ++i) {
                    std::copy(bias + begin, bias + end, y + static_cast<std::size_t>(i) * ldy + begin);
                }
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, end - begin, k, 1.0f, x, ldx,
                        w + static_cast<std::size_t>(begin) * k, k, bias ? 1.0f : 0.0f, y + begin, ldy);
        }
    }
}

// Splits the work as gemm_nt does, but steps through w by ldw. Each part applies beta to its own
// columns, so y is scaled exactly once.
void gemm_nt_strided(int threads, const float* x, int ldx, const float* w, int ldw, int m, int n,
                     int k, float beta, float* y, int ldy) {
    if (m == 0 || n == 0) return;
    const int parts = parts_for(threads, n);
#pragma omp parallel num_threads(parts)
    {
        libraries_in_place();
        const auto [begin, end] = column_range(n, omp_get_thread_num(), parts);
        if (end > begin) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, end - begin, k, 1.0f, x, ldx,
                        w + static_cast<std::size_t>(begin) * ldw, ldw, beta, y + begin, ldy);
        }
    }
}

// Two phases share one parallel region: the rows of x are quantised, then each thread multiplies
// and dequantises its own columns.
void gemm_nt_int8(int threads, const float* x, int ldx, const QuantizedMatrix& w, int m,
                  const float* bias, float* y, int ldy, Int8Scratch& s) {
    if (m == 0 || w.rows == 0) return;
    const int n = w.rows;
    const int k = w.cols;
    s.reserve(m, k, n);
    const ElementwiseKernels& ew = elementwise();
    const int levels = activation_levels();
    const int parts = parts_for(threads, n);
    bool failed = false;
#pragma omp parallel num_threads(parts)
    {
        libraries_in_place();
#pragma omp for schedule(static)
        // The barrier that ends this loop is needed: every thread's GEMM below reads all the
        // quantised rows.
        for (int i = 0; i < m; ++i) {
            ew.quantize_row(x + static_cast<std::size_t>(i) * ldx, k, levels,
                            s.values.data() + static_cast<std::size_t>(i) * k, &s.scales[i], &s.zeros[i]);
        }
        const auto [begin, end] = column_range(n, omp_get_thread_num(), parts);
        if (end > begin) {
            const std::int32_t no_offset = 0;
            std::int32_t* acc = s.accumulators.data() + begin;
            // The zero points are passed as 0 and corrected afterwards from row_sums, because Σ(q
            // - z)·w = Σq·w - z·Σw. With q = {10, 20}, z = 5 and w = {3, -2} that is -10 - 5·1 =
            // -15, the same as 5·3 + 15·(-2).
            const dnnl_status_t status = dnnl_gemm_u8s8s32(
                'N', 'T', 'F', m, end - begin, k, 1.0f, s.values.data(), k, 0,
                w.values.data() + static_cast<std::size_t>(begin) * k, k, 0, 0.0f, acc, n, &no_offset);
            if (status != dnnl_success) {
#pragma omp atomic write
                // An exception may not leave an OpenMP region, so a failure is only flagged here
                // and thrown once the threads have joined. The columns of a failed part are not
                // written.
                failed = true;
            } else {
                for (int i = 0; i < m; ++i) {
                    ew.dequantize_row(acc + static_cast<std::size_t>(i) * n, end - begin, s.scales[i],
                                      s.zeros[i], w.scales.data() + begin, w.row_sums.data() + begin,
                                      bias ? bias + begin : nullptr,
                                      y + static_cast<std::size_t>(i) * ldy + begin);
                }
            }
        }
    }
    if (failed) throw std::runtime_error("int8 GEMM failed");
}

// Rows are normalised independently, so they can go to any thread; with eight or fewer the loop
// stays on the calling thread.
void layer_norm(int threads, const float* x, int ldx, int m, int n, const float* gamma,
                const float* beta, float* y, int ldy, float eps) {
    const ElementwiseKernels& ew = elementwise();
#pragma omp parallel for num_threads(threads) schedule(static) if (m > 8)
    for (int i = 0; i < m; ++i) {
        ew.layer_norm_row(x + static_cast<std::size_t>(i) * ldx, y + static_cast<std::size_t>(i) * ldy,
                          gamma, beta, n, eps);
    }
}

// Works in place. Several rows are shared out whole, while a single row is cut by columns, where
// the bias pointer has to advance together with x.
void bias_gelu(int threads, float* x, int ldx, int m, int n, const float* bias) {
    const ElementwiseKernels& ew = elementwise();
    if (m == 1) {
        // One row (a decoder step): split it.
        const int parts = parts_for(threads, n);
#pragma omp parallel num_threads(parts)
        {
            const auto [begin, end] = column_range(n, omp_get_thread_num(), parts);
            if (end > begin) ew.bias_gelu_row(x + begin, bias ? bias + begin : nullptr, end - begin);
        }
        return;
    }
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < m; ++i) ew.bias_gelu_row(x + static_cast<std::size_t>(i) * ldx, bias, n);
}

// Cuts the array into chunks of 16384: n = 40000 gives 16384, 16384 and 7232. A single chunk runs
// without a team.
void add_to(int threads, float* y, const float* x, std::size_t n) {
    const ElementwiseKernels& ew = elementwise();
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
#pragma omp parallel for num_threads(threads) schedule(static) if (chunks > 1)
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t begin = c * kChunk;
        ew.add_row(y + begin, x + begin, std::min(kChunk, n - begin));
    }
}

// exp_shifted_row returns the sum that the row is then divided by; a shift common to the whole row
// cancels in that division.
void softmax_rows(float* x, int ldx, int m, int n) {
    const ElementwiseKernels& ew = elementwise();
    for (int i = 0; i < m; ++i) {
        float* row = x + static_cast<std::size_t>(i) * ldx;
        const float sum = ew.exp_shifted_row(row, n);
        ew.scale_row(row, 1.0f / sum, n);
    }
}

// One block of kAttentionBlock × keys floats per thread: 4 threads and 1500 keys need 1,536,000.
void AttentionScratch::reserve(int threads, int keys) {
    const std::size_t need = static_cast<std::size_t>(threads) * kAttentionBlock * keys;
    if (scores.size() < need) scores.resize(need);
}

// Short blocks use dot products and weighted sums of v, longer ones two GEMM calls; both pack the
// scores with stride `seen`. With causal_start = 5 and three rows, the rows see 6, 7 and 8 keys,
// so `seen` is 8 if there are that many.
void attend_head(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
                 float* out, int ldo, int rows, int keys, int head_dim, float scale,
                 int causal_start, float* scores) {
    const ElementwiseKernels& ew = elementwise();
    // The keys the last row sees; earlier rows of a causal block see fewer.
    const int seen = causal_start < 0 ? keys : std::min(keys, causal_start + rows);
    if (rows < 4) {
        // A decoder step: dot products beat a GEMM call's set-up.
        for (int r = 0; r < rows; ++r) {
            const int n = causal_start < 0 ? keys : std::min(keys, causal_start + r + 1);
            float* s = scores + static_cast<std::size_t>(r) * seen;
            const float* qr = q + static_cast<std::size_t>(r) * ldq;
            for (int t = 0; t < n; ++t) s[t] = scale * ew.dot(qr, k + static_cast<std::size_t>(t) * ldk, head_dim);
            const float inv = 1.0f / ew.exp_shifted_row(s, n);
            float* o = out + static_cast<std::size_t>(r) * ldo;
            // axpy adds to its target, so the row has to start from zero.
            std::fill(o, o + head_dim, 0.0f);
            for (int t = 0; t < n; ++t) ew.axpy(o, s[t] * inv, v + static_cast<std::size_t>(t) * ldv, head_dim);
        }
        return;
    }
    // This also scores keys that the earlier rows of a causal block must not see; the loop below
    // removes them.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, seen, head_dim, scale, q, ldq, k, ldk,
                0.0f, scores, seen);
    for (int r = 0; r < rows; ++r) {
        float* s = scores + static_cast<std::size_t>(r) * seen;
        const int n = causal_start < 0 ? seen : std::min(seen, causal_start + r + 1);
        const float sum = ew.exp_shifted_row(s, n);
        // The softmax covered the first n keys alone. Zero weights for the others keep them out of
        // the product with v, which runs over all `seen` columns.
        std::fill(s + n, s + seen, 0.0f);
        ew.scale_row(s, 1.0f / sum, n);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, head_dim, seen, 1.0f, scores, seen, v,
                ldv, 0.0f, out, ldo);
}

// A task is one head and one block of query rows. With 600 rows and 6 heads there are 3 blocks and
// 18 tasks; task 8 is head 2 from row 512, with the remaining 88 rows.
void attention(int threads, const float* q, int ldq, const float* k, int ldk, const float* v,
               int ldv, float* out, int ldo, int rows, int keys, int heads, int head_dim,
               float scale, int causal_start, AttentionScratch& scratch) {
    const int blocks = (rows + kAttentionBlock - 1) / kAttentionBlock;
    const int tasks = blocks * heads;
    const int team = std::max(1, std::min(threads, tasks));
    // Grown here because a resize inside the region could move the buffer under other threads;
    // each thread then uses the slice at its own number.
    scratch.reserve(team, keys);
#pragma omp parallel num_threads(team)
    {
        libraries_in_place();
        float* scores = scratch.scores.data() +
                        static_cast<std::size_t>(omp_get_thread_num()) * kAttentionBlock * keys;
#pragma omp for schedule(dynamic, 1)
        // Tasks are handed out one by one since their costs differ: a last block may be short, and
        // early causal blocks see fewer keys.
        for (int task = 0; task < tasks; ++task) {
            const int h = task / blocks;
            const int first = (task % blocks) * kAttentionBlock;
            const int n = std::min(kAttentionBlock, rows - first);
            const std::size_t col = static_cast<std::size_t>(h) * head_dim;
            // attend_head counts rows from the start of its block, so causal_start moves by
            // `first`: from 0, the block at row 256 begins by seeing keys 0 to 256.
            attend_head(q + static_cast<std::size_t>(first) * ldq + col, ldq, k + col, ldk, v + col, ldv,
                        out + static_cast<std::size_t>(first) * ldo + col, ldo, n, keys, head_dim, scale,
                        causal_start < 0 ? -1 : causal_start + first, scores);
        }
    }
}

}  // namespace qm::whisper
