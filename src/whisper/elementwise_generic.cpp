/*
 * Builds the row kernels for 16-byte vectors and picks, once per process, between them and the
 * AVX2 set by the CPU's features.
 */
#include "whisper/elementwise.h"

#include "whisper/compute.h"

namespace qm::whisper {

namespace generic {
#define QM_VECTOR_BYTES 16
#include "whisper/elementwise.inc"
#undef QM_VECTOR_BYTES
}  // namespace generic

const ElementwiseKernels& elementwise_generic() { return generic::kKernels; }

const ElementwiseKernels& elementwise() {
    static const ElementwiseKernels& chosen =
        cpu_features().avx2 ? elementwise_avx2() : elementwise_generic();
    return chosen;
}

}  // namespace qm::whisper
