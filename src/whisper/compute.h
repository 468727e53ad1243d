#pragma once

namespace qm::whisper {

// What the CPU offers the kernels, read once.
struct CpuFeatures {
    bool avx2 = false;  // with FMA: the vectorised elementwise kernels
    bool avx512 = false;
    // 8-bit dot products that cannot saturate (AVX-512 VNNI or AVX-VNNI); without them
    // the int8 GEMM's 16-bit intermediate sums could, so activations use 7 bits.
    bool vnni = false;
};
const CpuFeatures& cpu_features();

// Half the cores, at least 1, at most 4.
int default_thread_count();

// The threads one model call may use, fixed by the caller. Every parallel region of the
// model sets its team size from it; the BLAS library is kept single-threaded and runs
// inside those regions, so two models on two threads never share or oversize a team.
class Compute {
public:
    explicit Compute(int threads = 0);  // 0: default_thread_count()
    int threads() const { return threads_; }

private:
    int threads_;
};

}  // namespace qm::whisper
