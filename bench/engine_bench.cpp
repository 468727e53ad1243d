// Streaming cost of the cloud engine with a fake recogniser on loopback and a silent virtual
// microphone: result delay from the fake to the controller's handler (p50, p99 over 1000
// results), then CPU share and resident memory of the whole process while streaming.
// Usage: bench_engine_bench [seconds of streaming, default 60]
#include "backend/app_controller.h"
#include "support/fake_recognizer.h"
#include "support/temp_home.h"
#include "support/virtual_mic.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Adds user and system time over all threads of the process, so the fake recogniser's work is
// counted along with the controller's. One reading means little here; main subtracts two.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The match is on the start of the line, so the field needs its colon: "VmRSS:" leaves the
// padding, the number and " kB", and stol skips the padding and stops after the digits. Gives -1
// when no line matches.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so "abc" or "-5" becomes one second of streaming.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    constexpr int kResults = 1000;

    // Declared first and so destroyed last: the microphone's directory lies under this home.
    qm::test::TempHome home;
    qm::test::use_virtual_mic({"/dev/null"}, home.path() / "mic");
    qm::test::FakeRecognizer fake;

    // Both are indexed by result number and sized up front. A slot still at the default time_point
    // means that the stamp was never taken.
    std::vector<steady_clock::time_point> sent(kResults), received(kResults);
    std::mutex mutex;
    std::condition_variable changed;
    int got = 0;
    fake.set_on_send([&](const std::string& payload) {
        // Finds the transcript by its opening quote and small r; "Results" earlier in the payload
        // has a capital and does not match. From "r12" the number is read two characters on,
        // giving 12.
        const auto at = payload.find("\"r");
        if (at == std::string::npos) return;
        const int index = std::atoi(payload.c_str() + at + 2);
        if (index >= 0 && index < kResults) sent[index] = steady_clock::now();
    });

    auto config = std::make_shared<qm::Config>();
    config->set("remote.mode", "byok");
    config->set("remote.byok_api_key", "bench");
    config->set("remote.deepgram_url", fake.base_url());
    qm::AppController controller(config);
    controller.on_transcription.set([&](const qm::AppController::Json& payload) {
        // The clock is read before the JSON lookup and the lock, so neither adds to the delay.
        const auto now = steady_clock::now();
        const std::string text = payload["text"];
        const int index = std::atoi(text.c_str() + 1);
        std::lock_guard lock(mutex);
        if (index >= 0 && index < kResults) received[index] = now;
        // Counts every call, whatever its index, because the wait after the sending loop goes by
        // this total.
        ++got;
        changed.notify_all();
    });
    bool ready = false;
    controller.on_state_changed.set([&](const std::string& state, const std::string&) {
        std::lock_guard lock(mutex);
        if (state == "ready") ready = true;
        changed.notify_all();
    });
    // Called only after both handlers are set, so a "ready" reported during the call is not
    // missed.
    controller._initialize_engine();
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a "ready" that came earlier ends the wait at
        // once.
        if (!changed.wait_for(lock, 10s, [&] { return ready; })) {
            std::fprintf(stderr, "engine did not become ready\n");
            return 1;
        }
    }
    const auto started = controller.start_transcription();
    if (!started.success) {
        std::fprintf(stderr, "start failed: %s\n", started.message.c_str());
        return 1;
    }

    for (int i = 0; i < kResults; ++i) {
        fake.send_text(R"({"type":"Results","channel":{"alternatives":[{"transcript":"r)" +
                       std::to_string(i) + R"("}]},"is_final":true})");
        std::this_thread::sleep_for(2ms);  // a realistic trickle, not one burst
    }
    {
        std::unique_lock lock(mutex);
        // A timeout is not fatal: the figures are then taken from the results that did arrive, and
        // the delivered count shows the shortfall.
        changed.wait_for(lock, 30s, [&] { return got >= kResults; });
    }
    std::vector<double> delays;
    for (int i = 0; i < kResults; ++i) {
        if (received[i] != steady_clock::time_point{} && sent[i] != steady_clock::time_point{}) {
            delays.push_back(duration<double, std::micro>(received[i] - sent[i]).count());
        }
    }
    std::sort(delays.begin(), delays.end());
    auto percentile = [&](double p) {
        // With 1000 delays, 0.50 picks index 500 and 0.99 index 990. The min keeps a p of 1 inside
        // the vector, and no delays at all give 0.
        return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, static_cast<std::size_t>(p * delays.size()))];
    };
    std::printf("results delivered: %zu of %d\n", delays.size(), kResults);
    std::printf("result delay p50: %.1f us\n", percentile(0.50));
    std::printf("result delay p99: %.1f us\n", percentile(0.99));
    std::printf("FIGURE\trecogniser-to-controller delay (p50)\t%.3f ms\t-\n", percentile(0.50) / 1000.0);
    std::printf("FIGURE\trecogniser-to-controller delay (p99)\t%.3f ms\tunder 1 ms\n", percentile(0.99) / 1000.0);

    // The baselines are taken after the results phase, so its CPU time and frames stay out of the
    // streaming figures.
    const double cpu0 = cpu_seconds();
    const auto wall0 = steady_clock::now();
    const auto frames0 = fake.record().binary_frames.size();
    std::this_thread::sleep_for(seconds * 1s);
    const double cpu = cpu_seconds() - cpu0;
    // Measured, not assumed to be the requested seconds, since a sleep may overrun. For example,
    // 0.6 s of CPU over 60 s is 1.00 %.
    const double wall = duration<double>(steady_clock::now() - wall0).count();
    const auto frames = fake.record().binary_frames.size() - frames0;
    std::printf("streaming: %.1f s, %zu frames sent\n", wall, frames);
    std::printf("cpu share of one core (whole process, fake included): %.2f %%\n", 100.0 * cpu / wall);
    std::printf("resident memory: %ld kB (peak %ld kB)\n", status_kb("VmRSS:"), status_kb("VmHWM:"));
    std::printf("FIGURE\tCPU share of one core while streaming %.0f s (fake included)\t%.2f %%\tunder 2 %%\n", wall,
                100.0 * cpu / wall);
    std::printf("FIGURE\tresident memory while streaming (fake included)\t%.1f MB\tunder 30 MB\n",
                static_cast<double>(status_kb("VmRSS:")) / 1024.0);

    controller.stop_transcription();
    controller.shutdown();
    return 0;
}
