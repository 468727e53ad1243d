// Control API figures: /api/status requests per second over keep-alive connections, and
// the delay of a caption from the controller's final handler (what the engine thread
// calls) to a control client while 10 control clients are connected. In-process server
// on an ephemeral loopback port; every loop is bounded in count and time.
#include "backend/api_server.h"
#include "backend/app_controller.h"
#include "support/display_feed_client.h"
#include "support/net_test_client.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sends requests one after another on a single connection, each waiting for the previous answer,
// and returns how many came back with status 200. A client therefore has at most one request in
// flight, so the summed counts measure round trips, not pipelining.
long status_requests(unsigned short port, std::chrono::seconds duration) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 11 is Beast's way of writing HTTP/1.1, where a connection stays open by default, so the same
    // request object can be written again on each pass.
    http::request<http::empty_body> request(http::verb::get, "/api/status", 11);
    request.set(http::field::host, "127.0.0.1");
    // Lives outside the loop because a read may take in bytes beyond the current answer, and the
    // next read has to find them.
    beast::flat_buffer buffer;
    long count = 0;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end && count < 5'000'000) {
        stream.expires_after(10s);
        http::write(stream, request);
        // Beast expects a message without previous contents for a read, so each pass starts with a
        // new one.
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result_int() != 200) break;
        ++count;
    }
    return count;
}

}  // namespace

int main() {
    qm::test::TempHome home;
    auto config = std::make_shared<qm::Config>();
    config->set("web_server.port", qm::test::free_port_block(6));
    qm::AppController controller(config);
    controller.initialize();  // the display server, so captions also fan out to feed clients
    qm::APIServer api(controller);
    // Port 0 lets the system pick a free port. serve() occupies this thread until api.stop() at
    // the end, and the wait below gives port() up to 10 s to become non-zero.
    std::thread serving([&] { api.serve("127.0.0.1", 0); });
    const auto ready_by = Clock::now() + 10s;
    while (api.port() == 0 && Clock::now() < ready_by) std::this_thread::sleep_for(1ms);
    const unsigned short port = api.port();

    // 1. /api/status throughput with 4 keep-alive clients.
    constexpr int kClients = 4;
    const auto duration = 3s;
    std::vector<long> counts(kClients);
    std::vector<std::thread> clients;
    // Each thread writes just its own element of counts and the vector is never resized, so no
    // lock is needed; the values are read after the joins.
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { counts[i] = status_requests(port, duration); });
    for (auto& t : clients) t.join();
    long total = 0;
    for (long c : counts) total += c;
    // The divisor is the nominal 3 s, not a measured time: 60000 answers over the four clients
    // would print 20000.
    std::printf("api_status_requests_per_second: %.0f (%d keep-alive clients, %lld s)\n",
                static_cast<double>(total) / static_cast<double>(duration.count()), kClients,
                static_cast<long long>(duration.count()));
    std::printf("FIGURE\t/api/status requests per second (%d keep-alive clients)\t%.0f /s\t-\n", kClients,
                static_cast<double>(total) / static_cast<double>(duration.count()));

    // 2. Caption delay to a control client with 10 connected.
    constexpr int kControlClients = 10;
    constexpr int kCaptions = 1000;
    std::vector<std::unique_ptr<qm::test::WsTestClient>> control;
    for (int i = 0; i < kControlClients; ++i) {
        control.push_back(std::make_unique<qm::test::WsTestClient>());
        // The first message after connecting is consumed here, so that the timed loop does not
        // take it for caption 0.
        if (!control.back()->connect(port, "/ws/control") || !control.back()->receive()) {
            std::fprintf(stderr, "control client %d failed\n", i);
            return 1;
        }
    }
    // 50 display feed clients connected meanwhile (each caption is also sent to them).
    constexpr int kFeedClients = 50;
    std::vector<std::unique_ptr<qm::test::FeedClient>> feeds;
    // Has to hold a value before the loop below dereferences it to connect the feed clients.
    if (!controller.actual_web_port) {
        std::fprintf(stderr, "display server did not start\n");
        return 1;
    }
    for (int i = 0; i < kFeedClients; ++i)
        feeds.push_back(std::make_unique<qm::test::FeedClient>(static_cast<int>(*controller.actual_web_port)));
    std::atomic<bool> draining{true};
    std::thread feed_reader([&] {  // browsers read what they are sent
        std::vector<pollfd> fds;
        // fds and feeds share their indexes, so feeds must not change while this thread runs.
        for (auto& f : feeds) fds.push_back({f->fd(), POLLIN, 0});
        while (draining) {
            // The 50 ms limit lets the thread notice that draining has turned false even when
            // nothing arrives.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) feeds[i]->read(std::chrono::milliseconds(1));
        }
    });
    controller.is_transcribing = true;
    std::vector<double> delays_ms;
    delays_ms.reserve(kCaptions);
    for (int i = 0; i < kCaptions; ++i) {
        // The clock starts before the result is built, so the delay covers building it, the
        // handler call and the trip to the client.
        const auto sent = Clock::now();
        controller._on_final_transcription(
            qm::TranscriptionResult::make("caption " + std::to_string(i), true, "Bench"));
        // Captions go out one at a time, so the next message on this connection is taken as this
        // caption. Client 0 alone is timed.
        auto message = control[0]->receive(5s);
        const auto received = Clock::now();
        if (!message) {
            std::fprintf(stderr, "caption %d did not arrive\n", i);
            return 1;
        }
        delays_ms.push_back(std::chrono::duration<double, std::milli>(received - sent).count());
        // The other nine clients take their message before the next caption goes out, which keeps
        // captions from overlapping. This time is not part of the delay.
        for (int c = 1; c < kControlClients; ++c) control[c]->receive(5s);
    }
    controller.is_transcribing = false;
    // Must come before the join, since the reader's loop ends on this flag.
    draining = false;
    feed_reader.join();
    std::sort(delays_ms.begin(), delays_ms.end());
    // Expects delays_ms sorted. With 1000 values, 0.50 picks index 500 and 0.99 picks index 990;
    // min() keeps p = 1.0 on the last element.
    auto percentile = [&](double p) {
        return delays_ms[std::min(delays_ms.size() - 1,
                                  static_cast<std::size_t>(p * static_cast<double>(delays_ms.size())))];
    };
    std::printf("caption_to_control_client_ms: p50 %.3f, p99 %.3f, max %.3f (%d clients, %d captions, %d feed clients)\n",
                percentile(0.50), percentile(0.99), delays_ms.back(), kControlClients, kCaptions,
                kFeedClients);
    std::printf("FIGURE\tcontrol-channel caption delay, %d control + %d feed clients (p50)\t%.3f ms\t-\n",
                kControlClients, kFeedClients, percentile(0.50));
    std::printf("FIGURE\tcontrol-channel caption delay, %d control + %d feed clients (p99)\t%.3f ms\t-\n",
                kControlClients, kFeedClients, percentile(0.99));

    // The clients go first; then stop() lets serve() return so that the join can finish; the
    // controller, which the API server was built on, is shut down last.
    control.clear();
    api.stop();
    serving.join();
    controller.shutdown();
    return 0;
}
