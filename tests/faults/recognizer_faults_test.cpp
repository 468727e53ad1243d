// The recogniser or the managed proxy misbehaving while the executable streams to it.
#include "fault_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace qm::test {
namespace {

// After a lost connection the transcript keeps every final, the API keeps serving, and a
// stop followed by a start streams again over a new connection.
void expect_recovery(Backend& backend, FakeRecognizer& fake, std::size_t finals_so_far) {
    EXPECT_TRUE(serving(backend));
    EXPECT_EQ(transcript(backend).size(), finals_so_far);
    const auto stopped = backend.post("/api/stop");
    EXPECT_TRUE(stopped.status == 200 || stopped.status == 400) << stopped.body;
    const int before = fake.record().connections;
    start_streaming(backend, fake, before);
    send_finals(backend, fake, "after", 2, finals_so_far + 2);
    const auto texts = transcript(backend);
    ASSERT_EQ(texts.size(), finals_so_far + 2);
    EXPECT_EQ(texts.back(), "after 2");
    EXPECT_EQ(backend.post("/api/stop").status, 200);
}

TEST(RecognizerFaultTest, ConnectionDroppedMidStream) {
    FakeRecognizer fake;
    auto backend = start_backend(byok_settings(fake));
    start_streaming(*backend, fake, 0);
    send_finals(*backend, fake, "before", 3, 3);
    fake.send_text(deepgram_results("a preview that is never kept", false));

    fake.drop_connection();
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }));
    const auto texts = transcript(*backend);
    ASSERT_EQ(texts, (std::vector<std::string>{"before 1", "before 2", "before 3"}));
    expect_recovery(*backend, fake, 3);
    expect_clean_end_and_restart(*backend);
}

// Messages that are not usable JSON are ignored and the stream goes on over the same
// connection. (Found by fuzzing: a number beyond a double's range ended the conversation.)
TEST(RecognizerFaultTest, UnusableMessagesAreIgnoredAndStreamingGoesOn) {
    FakeRecognizer fake;
    auto backend = start_backend(byok_settings(fake));
    start_streaming(*backend, fake, 0);
    fake.send_text(R"({"type":"Results","duration":1e999,"channel":{"alternatives":[{"transcript":"x"}]}})");
    fake.send_text("48888888888.888e882}");
    fake.send_text(std::string(300000, '[') + std::string(300000, ']'));
    fake.send_text(R"({"type":"Metadata","deep":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
    send_finals(*backend, fake, "still here", 2, 2);
    EXPECT_EQ(fake.record().connections, 1);
    EXPECT_FALSE(fake.record().closed);
    EXPECT_EQ(transcript(*backend), (std::vector<std::string>{"still here 1", "still here 2"}));
    EXPECT_EQ(backend->post("/api/stop").status, 200);
    expect_clean_end_and_restart(*backend);
}

TEST(RecognizerFaultTest, PongsStopAndTheKeepAliveClosesTheConnection) {
    FakeRecognizer fake;
    auto backend = start_backend(byok_settings(fake));
    start_streaming(*backend, fake, 0);
    send_finals(*backend, fake, "before", 2, 2);

    fake.stall();  // reads nothing more: pings go unanswered, audio piles up unread
    const auto stalled_at = std::chrono::steady_clock::now();
    // A ping every 10 s; nothing at all received for 30 s: lost, reported and reconnected.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.connections == 2; }, std::chrono::seconds(45)))
        << "the keep-alive never closed a silent connection:\n" << backend->process().stderr_text();
    const auto waited = std::chrono::steady_clock::now() - stalled_at;
    EXPECT_LT(waited, std::chrono::seconds(45));
    EXPECT_NE(backend->process().stderr_text().find("Receive error: nothing received for 30 s"), std::string::npos)
        << backend->process().stderr_text();
    const auto lines = backend->process().lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Connection to the recogniser lost. Reconnecting..."), lines.end());
    EXPECT_TRUE(serving(*backend));
    expect_recovery(*backend, fake, 2);
    expect_clean_end_and_restart(*backend);
}

TEST(RecognizerFaultTest, ManagedProxyThatNeverAnswersTheHandshake) {
    FakeRecognizerOptions ready_options;
    ready_options.handshake = FakeHandshake::ready;
    FakeRecognizer proxy(ready_options);
    FakeRecognizerOptions silent_options;
    silent_options.handshake = FakeHandshake::silent;
    FakeRecognizer silent(silent_options);

    auto settings = [](const FakeRecognizer& f) {
        return nlohmann::json{{"settings", {{"remote", {{"server_url", f.base_url()}}}}}}.dump();
    };
    auto backend = start_backend("remote:\n  mode: managed\n  auth_token: token-1\n  server_url: \"" +
                                 proxy.base_url() + "\"\n");
    start_streaming(*backend, proxy, 0);
    for (int i = 1; i <= 2; ++i) proxy.send_text(proxy_transcript("kept " + std::to_string(i), true));
    ASSERT_TRUE(eventually([&] { return transcript(*backend).size() == 2; }));
    ASSERT_EQ(backend->post("/api/stop").status, 200);

    // Point the engine at the proxy that accepts and then says nothing.
    ASSERT_EQ(backend->put("/api/config", settings(silent)).status, 200);
    ASSERT_EQ(backend->post("/api/reload-engine").status, 200);
    ASSERT_TRUE(eventually([&] { return backend->get("/api/status").json()["state"] == "ready"; },
                           std::chrono::seconds(20)));
    const auto t0 = std::chrono::steady_clock::now();
    auto start = std::async(std::launch::async, [&] { return backend->post("/api/start"); });
    ASSERT_TRUE(silent.wait_for([](const FakeRecord& r) { return !r.text_frames.empty(); }))
        << "the handshake never reached the proxy";
    // The API keeps serving while the start waits for the handshake.
    EXPECT_TRUE(serving(*backend));
    EXPECT_EQ(transcript(*backend).size(), 2u);
    const auto answer = start.get();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_GE(waited, std::chrono::seconds(14));
    EXPECT_LT(waited, std::chrono::seconds(25));
    EXPECT_TRUE(serving(*backend));
    EXPECT_EQ(transcript(*backend).size(), 2u);

    // Back to a proxy that answers: the next start streams.
    ASSERT_EQ(backend->put("/api/config", settings(proxy)).status, 200);
    ASSERT_EQ(backend->post("/api/reload-engine").status, 200);
    ASSERT_TRUE(eventually([&] { return backend->get("/api/status").json()["state"] == "ready"; },
                           std::chrono::seconds(20)));
    start_streaming(*backend, proxy, proxy.record().connections);
    proxy.send_text(proxy_transcript("kept 3", true));
    ASSERT_TRUE(eventually([&] { return transcript(*backend).size() == 3; }));
    EXPECT_EQ(transcript(*backend).back(), "kept 3");
    EXPECT_EQ(backend->post("/api/stop").status, 200);
    expect_clean_end_and_restart(*backend);
}

}  // namespace
}  // namespace qm::test
