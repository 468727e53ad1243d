// Compiled with -mavx2 -mfma; reached only through elementwise() on a CPU that has both.
#include "whisper/elementwise.h"

namespace qm::whisper {

namespace avx2 {
#define QM_VECTOR_BYTES 32
#include "whisper/elementwise.inc"
#undef QM_VECTOR_BYTES
}  // namespace avx2

const ElementwiseKernels& elementwise_avx2() { return avx2::kKernels; }

}  // namespace qm::whisper
