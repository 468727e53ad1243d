// Each fast kernel against its plain double-precision twin, over shapes that cross the
// kernels' tile and block edges, with one and several threads.
#include "whisper/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "whisper/compute.h"
#include "whisper/elementwise.h"
#include "whisper/kernels_scalar.h"

namespace qm::whisper {
namespace {

// Fixed seeds make each run repeat the same values; callers use a different seed for each operand
// so that the operands are not copies of one another.
std::vector<float> random_values(std::size_t n, float spread, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> dist(0.0f, spread);
    std::vector<float> v(n);
    for (float& x : v) x = dist(random);
    return v;
}

// Largest difference relative to the largest reference value.
double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    // The tiny start value avoids dividing by zero when the reference is all zeros. Since the
    // error is measured against the largest entry, small entries are judged loosely: being off by
    // 0.001 beside a maximum of 10 counts as 1e-4.
    double diff = 0, top = 1e-30;
    for (std::size_t i = 0; i < want.size(); ++i) {
        diff = std::max(diff, double(std::fabs(got[i] - want[i])));
        top = std::max(top, double(std::fabs(want[i])));
    }
    return diff / top;
}

// m input rows of width k are multiplied by n weight rows of width k, giving m rows of n results.
struct Shape {
    int m, n, k, threads;
};
const Shape kShapes[] = {{1, 1, 1, 1}, {1, 51, 384, 2}, {3, 40, 17, 3}, {70, 33, 64, 2}, {130, 200, 96, 4}, {1500, 96, 384, 2}};

TEST(WhisperKernels, GemmMatchesTheScalarProduct) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " on " << s.threads);
        // Strides wider than the rows expose a kernel that steps by the row width instead. The two
        // gaps differ, so mixing up the input and output strides shows as well.
        const int ldx = s.k + 3, ldy = s.n + 5;
        const auto x = random_values(static_cast<std::size_t>(s.m) * ldx, 1.0f, 1);
        const auto w = random_values(static_cast<std::size_t>(s.n) * s.k, 0.1f, 2);
        const auto bias = random_values(s.n, 1.0f, 3);
        // Both outputs start as 7s, so a write into any row's padding shows up as a difference in
        // the comparison below. The 7s left in the reference also keep the divisor of the relative
        // error at 7 or more.
        std::vector<float> got(static_cast<std::size_t>(s.m) * ldy, 7.0f), want = got;
        gemm_nt(s.threads, x.data(), ldx, w.data(), s.m, s.n, s.k, bias.data(), got.data(), ldy);
        scalar::gemm_nt(x.data(), ldx, w.data(), s.m, s.n, s.k, bias.data(), want.data(), ldy);
        EXPECT_LT(relative_error(got, want), 1e-5);
        // The padding between rows is left alone.
        EXPECT_EQ(got.back(), 7.0f);
    }
}

TEST(WhisperKernels, Int8GemmMatchesTheScalarIntegerProductAndApproachesFloat) {
    // The scalar twin must be told how many activation levels the fast kernel uses on this CPU;
    // with another number the two would round to different steps and could not be compared this
    // closely.
    const int levels = cpu_features().vnni ? 255 : 127;
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " on " << s.threads);
        auto x = random_values(static_cast<std::size_t>(s.m) * s.k, 1.0f, 4);
        // Skewed rows (all positive, as after GELU) exercise the zero points.
        for (int c = 0; c < s.k; ++c) x[c] = std::fabs(x[c]) + 0.5f;
        const auto w = random_values(static_cast<std::size_t>(s.n) * s.k, 0.1f, 5);
        const auto bias = random_values(s.n, 1.0f, 6);
        const QuantizedMatrix q = quantize_rows(w.data(), s.n, s.k, s.threads);
        Int8Scratch scratch;
        std::vector<float> got(static_cast<std::size_t>(s.m) * s.n), same(got.size()), exact(got.size());
        gemm_nt_int8(s.threads, x.data(), s.k, q, s.m, bias.data(), got.data(), s.n, scratch);
        scalar::gemm_nt_int8(x.data(), s.k, q, s.m, bias.data(), same.data(), s.n, levels);
        scalar::gemm_nt(x.data(), s.k, w.data(), s.m, s.n, s.k, bias.data(), exact.data(), s.n);
        // Rounding ties may quantise an activation one step apart.
        EXPECT_LT(relative_error(got, same), 2e-3);
        // Against float the full quantisation error counts, so this bound is up to 25 times looser
        // than the one against the integer twin.
        EXPECT_LT(relative_error(got, exact), s.k == 1 ? 0.02 : 0.05);
    }
}

TEST(WhisperKernels, QuantisedRowsRoundTripWithinHalfAStep) {
    const auto w = random_values(37 * 29, 0.3f, 7);
    const QuantizedMatrix q = quantize_rows(w.data(), 37, 29, 2);
    for (int r = 0; r < 37; ++r) {
        int sum = 0;
        for (int c = 0; c < 29; ++c) {
            const float back = q.scales[r] * q.values[r * 29 + c];
            EXPECT_LE(std::fabs(back - w[r * 29 + c]), q.scales[r] * 0.5f + 1e-7f);
            sum += q.values[r * 29 + c];
        }
        // The sums must match the stored integers exactly, because they allow a zero point z to be
        // taken out after the product: the sum of (a - z) * w equals the sum of a * w minus z
        // times the sum of w.
        EXPECT_EQ(sum, q.row_sums[r]);
    }
}

TEST(WhisperKernels, ElementwiseKernelsMatchTheirTwinsOnEveryVariant) {
    // Order matters: the last entry is expected to be the one the library selects, so a new
    // variant goes in after those it outranks.
    std::vector<const ElementwiseKernels*> variants = {&elementwise_generic()};
    if (cpu_features().avx2) variants.push_back(&elementwise_avx2());
    ASSERT_EQ(&elementwise(), variants.back()) << "the CPU's best variant is the one used";
    // 77 is 9 * 8 + 5, so eight-float vectors leave a tail of five in each row.
    const int m = 5, n = 77;
    for (const ElementwiseKernels* ew : variants) {
        SCOPED_TRACE(ew == &elementwise_generic() ? "generic" : "avx2");
        auto x = random_values(m * n, 3.0f, 8);
        // Far ends and both signed zeros go into the first row, where random values of spread 3
        // would hardly reach.
        x[0] = -12.0f, x[1] = 12.0f, x[2] = 0.0f, x[3] = -0.0f, x[4] = 40.0f, x[5] = -40.0f;
        const auto gamma = random_values(n, 1.0f, 9);
        const auto beta = random_values(n, 1.0f, 10);

        std::vector<float> got(m * n), want(m * n);
        for (int i = 0; i < m; ++i) ew->layer_norm_row(&x[i * n], &got[i * n], gamma.data(), beta.data(), n, 1e-5f);
        scalar::layer_norm(x.data(), n, m, n, gamma.data(), beta.data(), want.data(), n);
        EXPECT_LT(relative_error(got, want), 1e-5) << "layer norm";

        // These kernels work in place, so both buffers are refilled from x before each comparison.
        got = x, want = x;
        for (int i = 0; i < m; ++i) ew->bias_gelu_row(&got[i * n], beta.data(), n);
        scalar::bias_gelu(want.data(), n, m, n, beta.data());
        for (int i = 0; i < m * n; ++i) ASSERT_NEAR(got[i], want[i], 1e-6f * std::max(1.0f, std::fabs(want[i]))) << i;

        got = x, want = x;
        for (int i = 0; i < m; ++i) {
            // Softmax in two halves: the first call leaves unnormalised exponentials in the row
            // and returns their sum, and scaling by its inverse makes the row add up to 1.
            const float sum = ew->exp_shifted_row(&got[i * n], n);
            ew->scale_row(&got[i * n], 1.0f / sum, n);
        }
        scalar::softmax_rows(want.data(), n, m, n);
        for (int i = 0; i < m * n; ++i) ASSERT_NEAR(got[i], want[i], 2e-7f + 2e-6f * want[i]) << i;
    }
}

TEST(WhisperKernels, SoftmaxRowsHandleHugeAndTinyScores) {
    // exp(1000) overflows a float, so the scores must be shifted by the row's maximum first: 1000
    // and 999 become 0 and -1, giving about 0.731 and 0.269. Four equal scores of -1e30 should
    // give 0.25 each, not 0 / 0.
    std::vector<float> rows = {1000.0f, 999.0f, -1000.0f, 0.0f, -1e30f, -1e30f, -1e30f, -1e30f};
    std::vector<float> want = rows;
    softmax_rows(rows.data(), 4, 2, 4);
    scalar::softmax_rows(want.data(), 4, 2, 4);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i], want[i], 1e-6f) << i;
}

TEST(WhisperKernels, AttentionMatchesTheScalarTwinInBlocksCausalOrNot) {
    struct Case {
        int rows, keys, heads, head_dim, causal_start, threads;
    };
    // A causal_start of -1 means no mask. In the case with 25, the 65 rows end at 25 + 65 = 90
    // keys, as when 25 cached positions precede the new ones.
    const Case cases[] = {
        {1, 1, 1, 4, -1, 1},    {1, 37, 3, 8, -1, 2},   {3, 50, 2, 16, -1, 2},  // the dot-product path
        {70, 70, 2, 16, 0, 3},  {130, 200, 3, 8, -1, 2}, {65, 90, 2, 8, 25, 4},  // blocks, causal
        {5, 1500, 6, 64, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.keys << " keys, causal " << c.causal_start);
        // All heads lie side by side in one row, so d is both the row width and the stride of all
        // four matrices.
        const int d = c.heads * c.head_dim;
        const auto q = random_values(static_cast<std::size_t>(c.rows) * d, 1.0f, 11);
        const auto k = random_values(static_cast<std::size_t>(c.keys) * d, 1.0f, 12);
        const auto v = random_values(static_cast<std::size_t>(c.keys) * d, 1.0f, 13);
        std::vector<float> got(static_cast<std::size_t>(c.rows) * d), want(got.size());
        AttentionScratch scratch;
        const float scale = 1.0f / std::sqrt(float(c.head_dim));
        attention(c.threads, q.data(), d, k.data(), d, v.data(), d, got.data(), d, c.rows, c.keys, c.heads,
                  c.head_dim, scale, c.causal_start, scratch);
        scalar::attention(q.data(), d, k.data(), d, v.data(), d, want.data(), d, c.rows, c.keys, c.heads,
                          c.head_dim, scale, c.causal_start);
        EXPECT_LT(relative_error(got, want), 2e-5);
    }
}

}  // namespace
}  // namespace qm::whisper
