#include "whisper/elementwise.h"

#include "whisper/compute.h"

namespace qm::whisper {

namespace generic {
#include "whisper/elementwise.inc"
}  // namespace generic

const ElementwiseKernels& elementwise_generic() { return generic::kKernels; }

const ElementwiseKernels& elementwise() {
    static const ElementwiseKernels& chosen =
        cpu_features().avx2 ? elementwise_avx2() : elementwise_generic();
    return chosen;
}

}  // namespace qm::whisper
