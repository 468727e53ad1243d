// Recovery from a lost recogniser connection, on loopback with the transcribing fake and the
// virtual microphone at 10 times real time:
//  - from the loss to the first live result on the new connection (p50 over 15 losses);
//  - the backfill of a gap beside live audio at remote.backfill_speed 10, scaled to 30 s.
// Usage: bench_reconnect_bench
#include "settings/config.h"
#include "recognition/deepgram_transcription_engine.h"
#include "support/fake_recognizer.h"
#include "support/temp_home.h"
#include "support/virtual_mic.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

using qm::test::FakeConnection;
using Conns = std::vector<FakeConnection>;

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    int live_results = 0;  // results of the live connection, previews included
    void bump() {
        {
            std::lock_guard lock(mutex);
            ++live_results;
        }
        changed.notify_all();
    }
    bool wait_beyond(int count, milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return live_results > count; });
    }
    int now() {
        std::lock_guard lock(mutex);
        return live_results;
    }
};

std::unique_ptr<qm::DeepgramTranscriptionEngine> make_engine(qm::Config& config, Watch& watch) {
    auto engine = std::make_unique<qm::DeepgramTranscriptionEngine>(config, "Bench");
    auto on_result = [&watch](const qm::TranscriptionResult& r) {
        if (!r.backfill) watch.bump();
    };
    engine->set_callbacks(on_result, on_result);
    engine->give_up_after = 60s;
    engine->initialize();
    return engine;
}

// The one open connection (the live one, once a gap is done).
std::optional<int> live_id(const qm::test::FakeRecognizer& fake) {
    for (const auto& c : fake.connections()) {
        if (c.open) return c.id;
    }
    return std::nullopt;
}

}  // namespace

int main() {
    qm::test::TempHome home;
    const auto dir = home.path() / "mic";
    std::filesystem::create_directories(dir);
    qm::test::write_raw_pcm(dir / "audio.raw", qm::test::transcribed_audio(240));
    qm::test::use_virtual_mic({"--speed", "10", (dir / "audio.raw").string()}, dir / "dev");

    qm::test::FakeRecognizerOptions options;
    options.transcribe = true;
    qm::test::FakeRecognizer fake(options);
    qm::Config config;
    config.set("remote.mode", "byok");
    config.set("remote.byok_api_key", "k");
    config.set("remote.deepgram_url", fake.base_url());
    config.set("remote.backfill_speed", 10.0);

    // Loss to the first live result.
    std::vector<double> delays;
    {
        Watch watch;
        auto engine = make_engine(config, watch);
        if (!engine->start_recording()) return 1;
        for (int i = 0; i < 15; ++i) {
            if (!watch.wait_beyond(watch.now(), 10s)) return 1;  // streaming
            const int before = static_cast<int>(fake.connections().size());
            const int results = watch.now();
            const auto lost_at = steady_clock::now();
            fake.drop_connection(live_id(fake));
            // A result of the new live connection: the count moves after it has opened.
            if (!fake.wait_for_connections([&](const Conns& c) { return static_cast<int>(c.size()) > before; }, 10s)) return 1;
            if (!watch.wait_beyond(results, 10s)) return 1;
            delays.push_back(duration<double, std::milli>(steady_clock::now() - lost_at).count());
            // Let the gap finish before the next loss.
            fake.wait_for_connections([](const Conns& c) {
                return std::count_if(c.begin(), c.end(), [](const FakeConnection& x) { return x.open; }) == 1;
            }, 10s);
        }
        engine->stop_recording();
    }
    std::sort(delays.begin(), delays.end());
    std::printf("FIGURE\treconnect: loss to first live result p50 (ms)\t%.0f\t< 300\n", delays[delays.size() / 2]);

    // Backfill of a gap of about 30 s (3 s of refused tries at 10x), beside live audio.
    {
        Watch watch;
        auto engine = make_engine(config, watch);
        if (!engine->start_recording()) return 1;
        const int first = static_cast<int>(fake.connections().size());
        if (!watch.wait_beyond(0, 10s)) return 1;
        fake.refuse_upgrades(503, 4);  // tries at about 0, 0.5, 1.5, 3.5 s
        fake.drop_connection(live_id(fake));
        const int backfill_id = first + 2;
        if (!fake.wait_for_connections([&](const Conns& c) { return static_cast<int>(c.size()) >= backfill_id; }, 20s)) return 1;
        const auto began = steady_clock::now();
        if (!fake.wait_for_connections([&](const Conns& c) { return !c[backfill_id - 1].open; }, 60s)) return 1;
        const double took = duration<double>(steady_clock::now() - began).count();
        const double gap = static_cast<double>(fake.connections()[backfill_id - 1].audio_samples) / 16000.0;
        engine->stop_recording();
        std::fprintf(stderr, "backfill: %.1f s of gap in %.2f s\n", gap, took);
        std::printf("FIGURE\treconnect: backfill of 30 s at pace 10 (s)\t%.2f\t< 4\n", took * 30.0 / std::max(gap, 1.0));
    }
    return 0;
}
