// Soak of the recogniser link: hours of audio through the virtual microphone at 10 times real
// time into the transcribing fake, with the connection dropped every few minutes of audio.
// Checks that every final is delivered (each 8 ms of audio named by exactly one final, in
// order), that resident memory stays flat after warm-up, and that no thread or socket is
// left behind. Not part of bench/run (it takes half an hour by default):
//   bench_reconnect_soak [hours of audio, default 5] [minutes of audio between drops, default 3]
#include "backend/transcript_store.h"
#include "settings/config.h"
#include "recognition/deepgram_transcription_engine.h"
#include "support/fake_recognizer.h"
#include "support/temp_home.h"
#include "support/virtual_mic.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

int entries(const char* path) {
    int n = 0;
    if (DIR* dir = opendir(path)) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

constexpr int kSpeed = 10;
constexpr int kWrap = 32000;  // slots named by the looping audio (256 s)

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 5.0;
    const double minutes_between = argc > 2 ? std::atof(argv[2]) : 3.0;
    const auto total = duration<double>(hours * 3600.0 / kSpeed);
    const auto every = duration<double>(minutes_between * 60.0 / kSpeed);

    qm::test::TempHome home;
    const auto dir = home.path() / "mic";
    std::filesystem::create_directories(dir);
    qm::test::write_raw_pcm(dir / "audio.raw", qm::test::transcribed_audio(256));
    qm::test::use_virtual_mic({"--loop", "--speed", std::to_string(kSpeed), (dir / "audio.raw").string()},
                              dir / "dev");
    qm::test::FakeRecognizerOptions options;
    options.transcribe = true;
    options.record_sent = false;
    qm::test::FakeRecognizer fake(options);
    qm::Config config;
    config.set("remote.mode", "byok");
    config.set("remote.byok_api_key", "k");
    config.set("remote.deepgram_url", fake.base_url());
    config.set("remote.backfill_speed", 10.0);

    // Only the order and continuity of the slots is kept, not the texts: hours of finals.
    std::mutex mutex;
    long long finals = 0, faults = 0;
    int next = -1;
    qm::TranscriptStore ordered;  // used for ordering within a window, then cleared
    qm::DeepgramTranscriptionEngine engine(config, "Soak");
    engine.set_callbacks([](const qm::TranscriptionResult&) {},
                         [&](const qm::TranscriptionResult& r) { ordered.append(r); });
    engine.give_up_after = 60s;
    engine.initialize();

    auto settle = [&] {
        // Folds the finals taken so far, in audio order, into the running check.
        const auto items = ordered.snapshot();
        ordered.clear();
        std::lock_guard lock(mutex);
        for (const auto& r : items) {
            const auto [first, last] = qm::test::slots_of(r.text);
            ++finals;
            if (next >= 0 && first != next) {
                ++faults;
                std::fprintf(stderr, "soak: expected slot %d, got %d-%d%s\n", next, first, last,
                             r.backfill ? " (backfill)" : "");
            }
            next = (last + 1) % kWrap;
        }
    };

    const int threads_before = entries("/proc/self/task");
    const int fds_before = entries("/proc/self/fd");
    if (!engine.start_recording()) return 1;
    const auto began = steady_clock::now();
    long rss_warm = -1, rss_max = 0;
    int drops = 0;
    while (steady_clock::now() - began < total) {
        std::this_thread::sleep_for(duration_cast<milliseconds>(every));
        const auto before = fake.connections();
        for (const auto& c : before) {
            if (c.open) {
                fake.drop_connection(c.id);
                ++drops;
                break;
            }
        }
        // Wait for the gap to be done (a new live connection and the gap's own, closed again),
        // then fold in what is complete.
        fake.wait_for_connections([&](const std::vector<qm::test::FakeConnection>& c) {
            return c.size() >= before.size() + 2 &&
                   std::count_if(c.begin(), c.end(), [](const auto& x) { return x.open; }) == 1;
        }, 30s);
        std::this_thread::sleep_for(300ms);
        settle();
        const long rss = status_kb("VmRSS:");
        if (drops == 3) rss_warm = rss;
        rss_max = std::max(rss_max, rss);
    }
    engine.stop_recording();
    settle();
    std::this_thread::sleep_for(500ms);
    const int threads_after = entries("/proc/self/task");
    const int fds_after = entries("/proc/self/fd");

    std::fprintf(stderr, "soak: %.2f h of audio, %d drops, %lld finals, %lld out of order or missing\n", hours,
                 drops, finals, faults);
    std::printf("FIGURE\tsoak: finals missing or repeated\t%lld\t0\n", faults);
    std::printf("FIGURE\tsoak: resident memory growth after warm-up (KiB)\t%ld\t< 2048\n",
                rss_warm < 0 ? 0 : rss_max - rss_warm);
    std::printf("FIGURE\tsoak: threads left behind\t%d\t0\n", threads_after - threads_before);
    std::printf("FIGURE\tsoak: descriptors left behind\t%d\t0\n", fds_after - fds_before);
    return faults == 0 ? 0 : 1;
}
