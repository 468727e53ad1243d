// Local mode's figures: the on-device engine on espeak-ng speech delivered at real-time pace,
// on two cores and two threads, for tiny and base in int8 and float32, idle and with the
// other core kept busy. Prints figures only.
//   bench_local_mode_bench [sentences=6] [models=tiny,base] [types=int8,float32]
#include "on_device/audio_source.h"
#include "on_device/model_backend.h"
#include "on_device/realtime_transcription_engine.h"
#include "support/speech_audio.h"
#include "support/test_models.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qm::TranscriptionResult;

// Taken from the front in order, so a count above eight still gives eight sentences.
const std::vector<std::string> kSentences = {
    "Please bring two apples and a loaf of bread.",
    "The children are playing football in the park.",
    "My sister plays the piano every Sunday afternoon.",
    "We will meet again next Friday at noon.",
    "I would like a cup of tea with milk, please.",
    "Open the window because it is very warm in here.",
    "Tonight we are going to look at the new release together.",
    "The weather should stay dry until the end of the week.",
};
// Must stay above the 1.0 s tolerance used in run() to match results to sentences, or a result
// could count for two of them.
constexpr double kPause = 1.2;        // between sentences: a natural pace
constexpr double kSilentTail = 10.0;  // CPU while silent

// The audio at real-time pace from a clock start, like a microphone.
class PacedAudio : public qm::on_device::AudioSource {
public:
    explicit PacedAudio(const std::vector<float>& audio) : audio_(audio) {}
    void start() override { start_ = Clock::now(); }
    void stop() override { stopped_ = true; }
    // Hands out 1024 samples (64 ms at 16 kHz) once the clock has passed their end. False means
    // stopped, timed out or woken; position_ does not move then, so no audio is skipped.
    bool read(std::vector<float>& out, std::chrono::milliseconds timeout) override {
        if (stopped_) return false;
        // Reckoned from the start and not from the last read, so delays do not add up and a late
        // reader catches up at once. At position 15360 the block is due 16384 / 16000 = 1.024 s
        // after the start.
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>((position_ + 1024) / 16000.0));
        std::unique_lock lock(mutex_);
        if (due > Clock::now() + timeout) {
            woken_.wait_for(lock, timeout, [&] { return wake_; });
            wake_ = false;
            return false;
        }
        // True here means woken, not due: a pending wake goes before a block that is ready, which
        // the next read then delivers.
        if (woken_.wait_until(lock, due, [&] { return wake_; })) {
            wake_ = false;
            return false;
        }
        // Past the end of the recording the source goes on with zeros, so the stream turns silent
        // instead of ending. The samples are added to whatever out already holds.
        for (std::size_t i = 0; i < 1024; ++i) out.push_back(position_ + i < audio_.size() ? audio_[position_ + i] : 0.0f);
        position_ += 1024;
        return true;
    }
    // The flag is kept until a read consumes it, so a wake that arrives between two reads is not
    // lost.
    void wake() override {
        std::lock_guard lock(mutex_);
        wake_ = true;
        woken_.notify_all();
    }
    std::optional<std::string> failure() override { return std::nullopt; }
    Clock::time_point started() const { return start_; }

private:
    // Not a copy: the vector must outlive the source. main() holds it across all runs.
    const std::vector<float>& audio_;
    Clock::time_point start_;
    std::size_t position_ = 0;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wake_ = false;
};

// User and system time of all threads of this process; child processes are left out.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the field name without its colon. atol skips the blanks and stops before the unit; a field
// that is not found gives 0.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
}

// Nearest rank on a sorted copy. With six values, p 0.95 gives 0.95 * 5 + 0.5 = 5.25, so index 5,
// the largest; p 0.5 gives index 3. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
    return cores;
}

void pin(pthread_t thread, const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores) CPU_SET(c, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

struct Run {
    std::string model, compute_type;
    bool busy = false;
};

// Measures one configuration and prints one line. The engine hears the audio through PacedAudio
// while the callbacks stamp each result; CPU time is read at the edges of the speaking and silent
// windows, and afterwards results are matched to sentences by their place in the audio. The
// intervals in where are seconds from the start of the audio, and at least one is needed, as the
// last sets the speaking window.
void run(const Run& r, const std::vector<float>& audio, const std::vector<std::pair<double, double>>& where,
         const std::vector<int>& two) {
    // Another program keeps one of the two cores busy (a process, so its CPU is not ours).
    pid_t spinner = -1;
    if (r.busy) {
        spinner = fork();
        if (spinner == 0) {
            pin(pthread_self(), {two[1]});
            // volatile keeps the compiler from dropping the loop, which runs until the parent
            // kills the child.
            volatile unsigned long x = 0;
            while (true) x = x + 1;
        }
    }
    struct Seen {
        Clock::time_point when;
        TranscriptionResult result;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Set when the engine calls the audio factory and not owned here: the engine receives the
    // unique_ptr, and this pointer only gives access to the start time.
    PacedAudio* source = nullptr;
    qm::RealtimeEngineParams p;
    p.model = r.model;
    p.realtime_model = "tiny.en";
    p.enable_realtime_transcription = true;
    p.compute_type = r.compute_type;
    p.device = "cpu";
    p.language = "en";
    p.realtime_processing_pause = 0.5;
    p.post_speech_silence_duration = 0.3;
    p.min_length_of_recording = 0.5;
    p.pre_recording_buffer_duration = 0.2;
    p.beam_size = 5;
    qm::on_device::EngineOptions options;
    options.threads = 2;
    options.audio = [&](std::optional<int>) {
        auto made = std::make_unique<PacedAudio>(audio);
        source = made.get();
        return made;
    };
    qm::on_device::RealtimeTranscriptionEngine engine(p, options);
    // Serves previews and finals alike; is_final tells them apart later.
    const auto keep = [&](const TranscriptionResult& result) {
        std::lock_guard lock(mutex);
        seen.push_back({Clock::now(), result});
    };
    engine.set_callbacks(keep, keep);
    const long rss_before = status_kb("VmRSS");
    engine.initialize();
    const long rss_loaded = status_kb("VmRSS");
    engine.start_recording();
    const double cpu0 = cpu_seconds();
    const double speech_end = where.back().second + kPause;
    // Sleeping until a point on the source's own clock ends the window at a fixed place in the
    // audio, however long the start took.
    std::this_thread::sleep_until(source->started() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(speech_end)));
    const double cpu1 = cpu_seconds();
    std::this_thread::sleep_until(source->started() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(speech_end + kSilentTail)));
    const double cpu2 = cpu_seconds();
    const auto status = engine.local_recogniser();
    engine.stop_recording();
    // The high-water mark covers the whole life of the process, so earlier runs count in it too.
    const long rss_peak = status_kb("VmHWM");
    if (spinner > 0) {
        kill(spinner, SIGKILL);
        // Reaps the child, so the core is free again before the next run.
        waitpid(spinner, nullptr, 0);
    }

    const auto t0 = source->started();
    const auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::vector<double> final_latency, first_preview;
    std::size_t previews = 0, finals = 0;
    for (std::size_t i = 0; i < where.size(); ++i) {
        const auto [start, end] = where[i];
        bool previewed = false;
        for (const auto& s : seen) {
            // A result belongs to a sentence when its audio starts between 1 s before the voice
            // and the voice's end: for a voice from 4.0 to 6.5 s, from 3.0 to 6.5 s.
            const double span_start = s.result.audio->start_ms / 1000.0;
            if (span_start < start - 1.0 || span_start > end) continue;
            if (s.result.is_final) {
                // Each matching final adds a value, so a sentence split in two counts twice; for
                // previews only the first one counts.
                final_latency.push_back(std::chrono::duration<double>(s.when - at(end)).count());
            } else if (!previewed) {
                first_preview.push_back(std::chrono::duration<double>(s.when - at(start)).count());
                previewed = true;
            }
        }
    }
    // Counts every result, matched or not, so the finals printed can exceed the number of
    // sentences.
    for (const auto& s : seen) (s.result.is_final ? finals : previews)++;
    // CPU is a share of one core, so two full cores read 200%.
    std::printf("%-5s %-7s %-5s | final after speech p50 %.2f p95 %.2f max %.2f s | first preview %.2f s (p50) |"
                " previews/s %.2f | CPU speaking %3.0f%% silent %4.1f%% | RSS %ld MB (peak %ld, models %+ld) |"
                " RTF %.2f | finals %zu/%zu\n",
                r.model.c_str(), r.compute_type.c_str(), r.busy ? "busy" : "idle", percentile(final_latency, 0.5),
                percentile(final_latency, 0.95), percentile(final_latency, 1.0), percentile(first_preview, 0.5),
                previews / (speech_end), 100 * (cpu1 - cpu0) / speech_end, 100 * (cpu2 - cpu1) / kSilentTail,
                status_kb("VmRSS") / 1024, rss_peak / 1024, (rss_loaded - rss_before) / 1024,
                status ? status->real_time_factor : 0.0, finals, where.size());
    for (const auto& s : seen) {
        if (s.result.is_final && std::getenv("QM_BENCH_VERBOSE")) std::printf("    %s\n", s.result.text.c_str());
    }
    std::fflush(stdout);
}

// An empty text gives no items, and neither does a trailing comma.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 6;
    const auto models = split(argc > 2 ? argv[2] : "tiny,base");
    const auto types = split(argc > 3 ? argv[3] : "int8,float32");
    // A cache location set by the caller is kept.
    if (!std::getenv("HF_HOME")) setenv("HF_HOME", qm::test::shared_hf_home().c_str(), 1);
    const auto cores = allowed_cores();
    if (cores.size() < 2) {
        std::fprintf(stderr, "needs two cores\n");
        return 1;
    }
    // The last two allowed cores: of 0 to 3 these are 2 and 3, and the busy process takes 3.
    const std::vector<int> two{cores[cores.size() - 2], cores[cores.size() - 1]};
    pin(pthread_self(), two);  // threads made from here on inherit the two cores

    std::vector<float> audio = qm::test::silence(1.0);
    std::vector<std::pair<double, double>> where;
    for (std::size_t i = 0; i < count && i < kSentences.size(); ++i) {
        // Where the voice starts and ends: espeak-ng pads its clips with silence.
        const auto clip = qm::test::spoken(kSentences[i]);
        std::size_t first = 0, last = clip.size();
        while (first < clip.size() && std::abs(clip[first]) < 0.01f) ++first;
        while (last > first && std::abs(clip[last - 1]) < 0.01f) --last;
        // Must be read before the clip is appended, as it is the clip's offset. With 16000 samples
        // so far and first at 800, the voice starts at 1.05 s.
        const double at = audio.size() / 16000.0;
        where.emplace_back(at + first / 16000.0, at + last / 16000.0);
        qm::test::append(audio, clip);
        qm::test::append(audio, qm::test::silence(kPause));
    }
    // Outlasts the silent window that run() measures.
    qm::test::append(audio, qm::test::silence(kSilentTail + 2));
    // Threads, preview model, interval and beams are fixed text here and must follow the values
    // set in run().
    std::printf("local mode on cores %d,%d, 2 threads, %zu sentences, previews from tiny.en every 0.5 s, 5 beams\n",
                two[0], two[1], where.size());
    for (const auto& model : models) {
        for (const auto& type : types) {
            for (const bool busy : {false, true}) run({model, type, busy}, audio, where, two);
        }
    }
    return 0;
}
