#include "whisper/compute.h"

#include <cblas.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace qm::whisper {

namespace {

CpuFeatures detect() {
    CpuFeatures f;
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    f.vnni = __builtin_cpu_supports("avx512vnni");
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
    f.vnni = f.vnni || __builtin_cpu_supports("avxvnni");
#endif
    return f;
}

// OpenBLAS's OpenMP build reads its thread count from a process-wide variable that every
// caller rewrites; kept at 1 it never starts a team of its own, and a call made inside
// one of our parallel regions stays on its thread.
void keep_blas_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

int default_thread_count() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 4);
}

Compute::Compute(int threads) : threads_(threads > 0 ? threads : default_thread_count()) {
    keep_blas_single_threaded();
}

}  // namespace qm::whisper
