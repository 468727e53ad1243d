// Delay from a broadcast (posted onto the display loop, as the controller does) to its
// receipt by 1, 10 and 100 feed clients, and the rate of page generation.
#include "display/display_page.h"
#include "display/transcription_web_server.h"
#include "display/web_server_thread.h"
#include "support/display_feed_client.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// The steady clock's epoch is arbitrary, so a single value means nothing by itself; differences
// between two values from this process are what the benchmark uses.
double micros_since_epoch(SteadyClock::time_point t) {
    return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
}

// Takes a copy, so the caller's order stays as it was. The index is rounded to the nearest rank:
// for 200 values, 0.99 gives 197.01 + 0.5, so index 197, and 0.50 gives index 100. An empty input
// yields 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Runs one complete measurement with its own server and display loop. Three threads take part:
// this one posts the captions, the display loop broadcasts them and the reader collects receipts.
// Values are handed between them through futures and the join, not locks.
void measure(std::size_t client_count, int captions) {
    auto server = std::make_shared<qm::TranscriptionWebServer>("127.0.0.1", 0);
    qm::WebServerThread thread(server);
    thread.start();
    thread.wait_listening(std::chrono::seconds(10));
    std::promise<int> bound;
    // The port is read on the display loop, where the server does its work, and handed back
    // through the promise. Capturing by reference works because this thread waits for the value
    // before going on.
    thread.post([&] { bound.set_value(server->bound_port()); });
    const int port = bound.get_future().get();

    std::vector<std::unique_ptr<qm::test::FeedClient>> clients;
    for (std::size_t i = 0; i < client_count; ++i) {
        clients.push_back(std::make_unique<qm::test::FeedClient>(port));
    }
    // A finished connect on the client's side does not mean the server has listed it yet. Starting
    // early would lose receipts, and the reader would then wait for a total it cannot reach.
    for (;;) {  // every client listed before the first caption
        std::promise<std::size_t> count;
        thread.post([&] { count.set_value(server->connection_count()); });
        if (count.get_future().get() == client_count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // One reader thread polls every client; each caption carries its send time.
    std::vector<double> delays;
    delays.reserve(client_count * static_cast<std::size_t>(captions));
    // Until the join below, delays belongs to this thread alone.
    std::thread reader([&] {
        std::vector<pollfd> fds;
        for (auto& c : clients) fds.push_back({c->fd(), POLLIN, 0});
        // 100 clients with 200 captions each make 20000 receipts, and the reader stops at that
        // total.
        std::size_t expected = client_count * static_cast<std::size_t>(captions);
        while (delays.size() < expected) {
            // Ten seconds without input end the reader, so a lost caption shows up as a lower
            // receipt count instead of a hang.
            if (::poll(fds.data(), fds.size(), 10000) <= 0) {
                std::fprintf(stderr, "timed out with %zu of %zu receipts\n", delays.size(), expected);
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                // One wake-up may bring several frames, so the client is read with no waiting time
                // until it has nothing more to give.
                while (auto frame = clients[i]->read(std::chrono::milliseconds(0))) {
                    // The caption's text is the send time itself, in microseconds. The receipt
                    // time is taken after parsing, so the delay includes the parse and the turns
                    // of clients handled earlier in this pass.
                    const double sent = std::stod(nlohmann::json::parse(*frame)["text"].get<std::string>());
                    delays.push_back(micros_since_epoch(SteadyClock::now()) - sent);
                }
            }
        }
    });
    // The loop's own share: how long one broadcast keeps the display loop busy.
    auto loop_costs = std::make_shared<std::vector<double>>();
    for (int i = 0; i < captions; ++i) {
        // Stamped before posting, so the time a task waits for its turn on the display loop counts
        // as delay.
        const std::string text = std::to_string(micros_since_epoch(SteadyClock::now()));
        // The captures are copies because the task may run after this iteration has ended and its
        // text is gone.
        thread.post([server, text, loop_costs] {
            const auto begin = SteadyClock::now();
            server->broadcast_transcription(text, "Bench");
            loop_costs->push_back(micros_since_epoch(SteadyClock::now()) - micros_since_epoch(begin));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // faster than live speech
    }
    reader.join();
    std::promise<void> idle;  // the loop has run every broadcast
    thread.post([&] { idle.set_value(); });
    idle.get_future().wait();
    thread.request_stop();
    std::printf("%4zu clients: %zu receipts, delay p50 %.3f ms, p99 %.3f ms; "
                "loop time per broadcast p50 %.3f ms, p99 %.3f ms\n",
                client_count, delays.size(), percentile(delays, 0.50) / 1000.0,
                percentile(delays, 0.99) / 1000.0, percentile(*loop_costs, 0.50) / 1000.0,
                percentile(*loop_costs, 0.99) / 1000.0);
    // The aim is text for the FIGURE line; no result is compared with it here.
    const char* aim = client_count == 100 ? "p99 under 5 ms" : "-";
    std::printf("FIGURE\tdisplay fan-out delay, %zu client%s (p50)\t%.3f ms\t-\n", client_count,
                client_count == 1 ? "" : "s", percentile(delays, 0.50) / 1000.0);
    std::printf("FIGURE\tdisplay fan-out delay, %zu client%s (p99)\t%.3f ms\t%s\n", client_count,
                client_count == 1 ? "" : "s", percentile(delays, 0.99) / 1000.0, aim);
}

}  // namespace

int main() {
    // The runs follow one another, so no run shares the machine with another's clients. At 20 ms
    // per caption, 200 captions take about 4 s.
    for (const std::size_t n : {1, 10, 100}) measure(n, 200);

    // A fonts directory with a few fonts, listed anew for every page as the server does.
    const auto fonts = std::filesystem::temp_directory_path() / ("qm-bench-fonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(fonts);
    for (const char* name : {"One.ttf", "Two.otf", "Three.woff2"}) std::ofstream(fonts / name) << "x";
    qm::DisplaySettings settings;
    settings.fonts_dir = fonts;
    const auto start = SteadyClock::now();
    int pages = 0;
    std::size_t bytes = 0;
    while (SteadyClock::now() - start < std::chrono::seconds(1)) {
        bytes += qm::display_page::get_html(settings).size();
        ++pages;
    }
    // The last page may end after the one-second mark, so the rate uses the time that really
    // passed.
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::printf("page generation: %.0f pages/s (%zu bytes each)\n", pages / seconds, bytes / pages);
    std::printf("FIGURE\tdisplay page generation\t%.0f pages/s\t-\n", pages / seconds);
    std::filesystem::remove_all(fonts);
    return 0;
}
