// Cost of one display client that stops reading: resident memory growth of the process
// (the display server; the bench's own clients are small and allocated beforehand) over 60 s
// of captions, and the delay of the 10 reading clients beside it, against the same run
// without the slow client. Captions come at a heavy pace: 50 a second of 4 KiB each (a long
// running preview from a fast engine), 12 MB a minute for each client.
// Usage: bench_slow_client_bench [seconds with the slow client, default 60]
#include "display/transcription_web_server.h"
#include "display/web_server_thread.h"
#include "support/display_feed_client.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadingClients = 10;
constexpr auto kCaptionInterval = 20ms;
constexpr std::size_t kCaptionBytes = 4096;

double micros_now() {
    return std::chrono::duration<double, std::micro>(SteadyClock::now().time_since_epoch()).count();
}

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Outcome {
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t receipts = 0;
    std::size_t expected = 0;
    double growth_mb = 0;
    double dropped_after_s = -1;  // when the slow client left the list; -1: never
};

template <class Fn>
auto on_loop(qm::WebServerThread& thread, Fn fn) {
    std::promise<decltype(fn())> result;
    thread.post([&] { result.set_value(fn()); });
    return result.get_future().get();
}

Outcome measure(bool with_slow_client, std::chrono::seconds duration) {
    auto server = std::make_shared<qm::TranscriptionWebServer>("127.0.0.1", 0);
    qm::WebServerThread thread(server);
    thread.start();
    thread.wait_listening(10s);
    const int port = on_loop(thread, [&] { return server->bound_port(); });
    auto connections = [&] { return on_loop(thread, [&] { return server->connection_count(); }); };
    auto wait_connections = [&](std::size_t n) {
        const auto deadline = SteadyClock::now() + 10s;
        while (connections() != n && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
    };

    std::vector<std::unique_ptr<qm::test::FeedClient>> clients;
    for (std::size_t i = 0; i < kReadingClients; ++i)
        clients.push_back(std::make_unique<qm::test::FeedClient>(port));
    wait_connections(kReadingClients);

    const auto captions = static_cast<std::size_t>(duration / kCaptionInterval);
    Outcome outcome;
    outcome.expected = kReadingClients * captions;
    // Filled in place, so its pages are resident before the baseline is taken.
    std::vector<double> delays(outcome.expected, 0.0);
    std::atomic<std::size_t> receipts{0};
    std::atomic<bool> stop_reading{false};
    // One reader polls every reading client; each measured caption starts with "m" and its
    // send time.
    std::thread reader([&] {
        std::vector<pollfd> fds;
        for (auto& c : clients) fds.push_back({c->fd(), POLLIN, 0});
        while (!stop_reading) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                while (auto frame = clients[i]->read(0ms)) {
                    const auto at = frame->find("\"text\":\"m");
                    if (at == std::string::npos || receipts == delays.size()) continue;
                    delays[receipts] = micros_now() - std::strtod(frame->c_str() + at + 9, nullptr);
                    ++receipts;
                }
            }
        }
    });
    auto caption = [&](char kind) {
        std::string text = kind + std::to_string(micros_now()) + " ";
        text.resize(kCaptionBytes, 'w');
        thread.post([server, text = std::move(text)] { server->broadcast_preview(text, "Bench"); });
    };

    // Warm-up without the slow client, so the baseline holds the server's steady state.
    for (int i = 0; i < 50; ++i) {
        caption('u');
        std::this_thread::sleep_for(kCaptionInterval);
    }
    std::unique_ptr<qm::test::FeedClient> slow;
    if (with_slow_client) {
        slow = std::make_unique<qm::test::FeedClient>(port, "/ws", 4096);  // never reads
        wait_connections(kReadingClients + 1);
    }
    std::this_thread::sleep_for(200ms);  // the warm-up's captions are read
    const long baseline = rss_kb();
    long peak = baseline;
    const auto start = SteadyClock::now();
    auto next = start;
    for (std::size_t i = 0; i < captions; ++i) {
        caption('m');
        if (i % 10 == 0) {
            peak = std::max(peak, rss_kb());
            if (slow && outcome.dropped_after_s < 0 && connections() == kReadingClients)
                outcome.dropped_after_s = std::chrono::duration<double>(SteadyClock::now() - start).count();
        }
        next += kCaptionInterval;
        std::this_thread::sleep_until(next);
    }
    const auto drain_deadline = SteadyClock::now() + 10s;
    while (receipts < outcome.expected && SteadyClock::now() < drain_deadline) {
        peak = std::max(peak, rss_kb());
        std::this_thread::sleep_for(20ms);
    }
    peak = std::max(peak, rss_kb());
    stop_reading = true;
    reader.join();
    thread.request_stop();

    outcome.receipts = receipts;
    delays.resize(outcome.receipts);
    outcome.p50_ms = percentile(delays, 0.50) / 1000.0;
    outcome.p99_ms = percentile(delays, 0.99) / 1000.0;
    outcome.growth_mb = static_cast<double>(peak - baseline) / 1024.0;
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const auto without = measure(false, 10s);
    std::printf("without a slow client: %zu of %zu receipts, delay p50 %.3f ms, p99 %.3f ms\n",
                without.receipts, without.expected, without.p50_ms, without.p99_ms);
    const auto beside = measure(true, std::chrono::seconds(seconds));
    std::printf("beside a slow client: %zu of %zu receipts, delay p50 %.3f ms, p99 %.3f ms; "
                "memory growth %.2f MB; slow client dropped after %.1f s\n",
                beside.receipts, beside.expected, beside.p50_ms, beside.p99_ms, beside.growth_mb,
                beside.dropped_after_s);

    std::printf("FIGURE\tmemory growth beside a slow display client, %d s\t%.2f MB\tunder 2 MB\n", seconds,
                beside.growth_mb);
    std::printf("FIGURE\tdisplay delay, 10 clients, no slow client (p50)\t%.3f ms\t-\n", without.p50_ms);
    std::printf("FIGURE\tdisplay delay, 10 clients, no slow client (p99)\t%.3f ms\t-\n", without.p99_ms);
    std::printf("FIGURE\tdisplay delay, 10 clients beside a slow one (p50)\t%.3f ms\tunchanged (%.3f ms)\n",
                beside.p50_ms, without.p50_ms);
    std::printf("FIGURE\tdisplay delay, 10 clients beside a slow one (p99)\t%.3f ms\tunchanged (%.3f ms)\n",
                beside.p99_ms, without.p99_ms);
    return beside.receipts == beside.expected && without.receipts == without.expected ? 0 : 1;
}
