#pragma once

#include "whisper/kernels.h"

// Plain loops in double precision, one per kernel of kernels.h, for the tests to compare
// the fast kernels against. Same arguments, minus the threads and scratch.
namespace qm::whisper::scalar {

void gemm_nt(const float* x, int ldx, const float* w, int m, int n, int k, const float* bias,
             float* y, int ldy);
// Quantises x's rows as the fast kernel does (`levels` = 255, or 127 without VNNI), then
// multiplies in integers.
void gemm_nt_int8(const float* x, int ldx, const QuantizedMatrix& w, int m, const float* bias,
                  float* y, int ldy, int levels);
void layer_norm(const float* x, int ldx, int m, int n, const float* gamma, const float* beta,
                float* y, int ldy, float eps = 1e-5f);
void bias_gelu(float* x, int ldx, int m, int n, const float* bias);
void softmax_rows(float* x, int ldx, int m, int n);
void attention(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
               float* out, int ldo, int rows, int keys, int heads, int head_dim, float scale,
               int causal_start);

}  // namespace qm::whisper::scalar
