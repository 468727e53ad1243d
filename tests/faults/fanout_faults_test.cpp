// Consumers of captions that misbehave: the relay server, display and control clients.
#include "fault_harness.h"

#include "support/display_feed_client.h"
#include "support/fake_http_server.h"
#include "support/net_test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;

bool has_text(const std::string& frame, const std::string& text) {
    const auto message = Json::parse(frame, nullptr, false);
    return message.is_object() && message.value("text", "") == text;
}

// Reads a control client until a "transcription" message with `text` arrives; `seen`, when
// given, counts the frames read.
bool control_receives(WsTestClient& client, const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      std::atomic<int>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frame = client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!frame) return false;
        if (seen) ++*seen;
        const auto message = Json::parse(*frame, nullptr, false);
        if (message.is_object() && message.value("type", "") == "transcription" &&
            message.value("text", "") == text)
            return true;
    }
    return false;
}

bool feed_receives(FeedClient& client, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   std::atomic<int>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frame = client.read(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!frame) return false;
        if (seen) ++*seen;
        if (has_text(*frame, text)) return true;
    }
    return false;
}

std::string relay_update(const std::string& url) {
    return Json{{"settings", {{"server_sync", {{"url", url}}}}}}.dump();
}

// Captions reach the transcript and the other consumers at their usual pace while the relay
// server is down, slower than the relay's time-outs, or failing.
TEST(FanOutFaultTest, RelayDownSlowOrFailingNeverHoldsCaptionsBack) {
    FakeRecognizer fake;
    FakeHttpServer slow([](const RecordedRequest&) {
        ScriptedResponse r;
        r.delay = std::chrono::milliseconds(3000);  // past the 2 s answer time-out
        return r;
    });
    FakeHttpServer failing([](const RecordedRequest&) {
        ScriptedResponse r;
        r.status = 500;
        r.body = R"({"error":"relay broke"})";
        return r;
    });
    auto backend = start_backend(byok_settings(
        fake, "server_sync:\n  enabled: true\n  url: \"http://127.0.0.1:" + std::to_string(closed_port()) +
                  "/api/captions\"\n  room: r1\n"));
    WsTestClient control;
    ASSERT_TRUE(control.connect(static_cast<unsigned short>(backend->api_port()), "/ws/control"));
    start_streaming(*backend, fake, 0);

    std::size_t expected = 0;
    auto round = [&](const std::string& name) {
        for (int i = 1; i <= 5; ++i) fake.send_text(deepgram_results(name + " " + std::to_string(i), true));
        expected += 5;
        // Five finals in a row, each would wait 2 s on a blocking relay: they all arrive at once.
        EXPECT_TRUE(control_receives(control, name + " 5", std::chrono::seconds(5))) << name;
        EXPECT_TRUE(eventually([&] { return transcript(*backend).size() == expected; },
                               std::chrono::seconds(5)))
            << name;
        EXPECT_TRUE(serving(*backend));
    };
    round("down");
    EXPECT_TRUE(backend->process().wait_for_line_containing("[Server Sync]", 10s)) << "no relay failure line";

    ASSERT_EQ(backend->put("/api/config", relay_update(slow.base_url() + "/api/captions")).status, 200);
    round("slow");
    EXPECT_TRUE(slow.wait_for_requests(1, std::chrono::seconds(10)));

    ASSERT_EQ(backend->put("/api/config", relay_update(failing.base_url() + "/api/captions")).status, 200);
    round("failing");
    EXPECT_TRUE(failing.wait_for_requests(5, std::chrono::seconds(10)));

    const auto texts = transcript(*backend);
    ASSERT_EQ(texts.size(), 15u);
    EXPECT_EQ(texts.front(), "down 1");
    EXPECT_EQ(texts.back(), "failing 5");
    EXPECT_EQ(backend->post("/api/stop").status, 200);
    control.close();
    expect_clean_end_and_restart(*backend);
}

// A display client and a control client that stop reading are dropped once their bounded
// queues fill; the clients that read get every caption, and the process keeps serving.
TEST(FanOutFaultTest, ClientsThatStopReadingAreDroppedOthersKeepReceiving) {
    FakeRecognizer fake;
    auto backend = start_backend(byok_settings(fake));
    const auto api = static_cast<unsigned short>(backend->api_port());
    FeedClient stuck_feed(backend->obs_port(), "/ws", 4096);
    WsTestClient stuck_control;
    ASSERT_TRUE(stuck_control.connect(api, "/ws/control"));
    FeedClient feed(backend->obs_port());
    WsTestClient control;
    ASSERT_TRUE(control.connect(api, "/ws/control"));
    start_streaming(*backend, fake, 0);
    send_finals(*backend, fake, "first", 1, 1);

    // Readers run while the flood goes out, so they keep up.
    std::atomic<bool> feed_done{false}, control_done{false};
    std::atomic<int> feed_seen{0}, control_seen{0};
    std::thread feed_reader(
        [&] { feed_done = feed_receives(feed, "last", std::chrono::seconds(120), &feed_seen); });
    std::thread control_reader([&] {
        control_done = control_receives(control, "last", std::chrono::seconds(120), &control_seen);
    });
    // Previews (not stored) large enough that several thousand exceed any socket buffer. The
    // flood waits for the readers now and then, so they stay a few hundred kilobytes behind at
    // most: inside the send queues' byte bound however slow this machine is.
    const std::string filler(1500, 'p');
    const auto flood_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < 8000; ++i) {
        fake.send_text(deepgram_results(filler + std::to_string(i), false));
        while (i - std::min(feed_seen.load(), control_seen.load()) > 200 &&
               std::chrono::steady_clock::now() < flood_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fake.send_text(deepgram_results("last", true));
    feed_reader.join();
    control_reader.join();
    EXPECT_TRUE(feed_done) << "a reading display client missed captions";
    EXPECT_TRUE(control_done) << "a reading control client missed captions";

    EXPECT_TRUE(stuck_feed.wait_closed(std::chrono::seconds(20))) << "the stuck display client was kept";
    EXPECT_TRUE(stuck_control.wait_closed(std::chrono::seconds(20))) << "the stuck control client was kept";
    EXPECT_TRUE(serving(*backend));
    EXPECT_EQ(transcript(*backend), (std::vector<std::string>{"first 1", "last"}));

    // New clients are served as before.
    FeedClient later(backend->obs_port());
    WsTestClient later_control;
    ASSERT_TRUE(later_control.connect(api, "/ws/control"));
    fake.send_text(deepgram_results("after", true));
    EXPECT_TRUE(feed_receives(later, "after"));
    EXPECT_TRUE(control_receives(later_control, "after"));
    EXPECT_EQ(backend->post("/api/stop").status, 200);
    expect_clean_end_and_restart(*backend);
}

// 200 display clients connect and leave in a loop while captions flow.
TEST(FanOutFaultTest, DisplayClientsChurningDuringCaptions) {
    FakeRecognizer fake;
    auto backend = start_backend(byok_settings(fake));
    FeedClient steady(backend->obs_port());
    start_streaming(*backend, fake, 0);

    std::atomic<int> connected{0};
    std::atomic<int> failures{0};
    std::thread churn([&] {
        for (int i = 0; i < 200; ++i) {
            try {
                FeedClient client(backend->obs_port());
                ++connected;
                if (i % 2 == 0) client.read(std::chrono::milliseconds(20));  // some read, some leave at once
            } catch (const std::exception&) {
                ++failures;
            }
        }
    });
    const int finals = 60;
    for (int i = 1; i <= finals; ++i) {
        fake.send_text(deepgram_results("caption " + std::to_string(i), true));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a steady caption pace
    }
    churn.join();
    EXPECT_EQ(connected, 200);
    EXPECT_EQ(failures, 0);
    for (int i = 1; i <= finals; ++i) {
        const auto frame = steady.read(std::chrono::seconds(10));
        ASSERT_TRUE(frame) << "caption " << i << " missing";
        EXPECT_TRUE(has_text(*frame, "caption " + std::to_string(i))) << *frame;
    }
    EXPECT_TRUE(eventually([&] { return transcript(*backend).size() == finals; }));
    EXPECT_TRUE(serving(*backend));
    // A newcomer still gets the replay of the last 20.
    FeedClient newcomer(backend->obs_port());
    const auto replay = newcomer.read_n(20);
    ASSERT_EQ(replay.size(), 20u);
    EXPECT_TRUE(has_text(replay.back(), "caption 60"));
    EXPECT_EQ(backend->post("/api/stop").status, 200);
    expect_clean_end_and_restart(*backend);
}

}  // namespace
}  // namespace qm::test
