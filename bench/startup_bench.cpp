// Start-up time: from process start to the ready event, over several runs with a fresh home.
#include "support/backend_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Only Backend::start() is timed; terminate() comes after the reading, and before the next run
// starts, so runs do not overlap by design.
int main(int argc, char** argv) {
    using namespace std::chrono;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = steady_clock::now();
        auto backend = qm::test::Backend::start();
        ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        backend->terminate();
    }
    std::sort(ms.begin(), ms.end());
    // After the sort, back() is the slowest run. The median is the upper middle one: index 5 of 10
    // runs.
    std::printf("startup_to_ready_ms p50=%.1f max=%.1f runs=%d\n", ms[ms.size() / 2], ms.back(), runs);
    std::printf("FIGURE\tstart-up time to the ready event (p50)\t%.1f ms\tunder 1000 ms\n",
                ms[ms.size() / 2]);
    return 0;
}
