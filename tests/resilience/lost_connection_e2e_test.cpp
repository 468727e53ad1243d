// The executable transcribing into a recogniser that drops the connection: what the user
// sees on the control channel, the caption page and the API.
#include "support/backend_process.h"
#include "support/display_feed_client.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The initializer of this namespace-scope variable registers the environment before main runs the
// tests. GoogleTest takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new VirtualMicEnvironment("resilience", [](const std::filesystem::path& dir) {
        // The arguments returned below name this same file, so the two paths must stay equal.
        write_raw_pcm(dir / "audio.raw", transcribed_audio(240));
        return std::vector<std::string>{"--speed", "4", (dir / "audio.raw").string()};
    }));


std::unique_ptr<Backend> start_backend_with(const std::string& settings_yaml,
                                            std::map<std::string, std::string> env = {}) {
    Backend::Options options;
    options.settings_yaml = settings_yaml;
    options.env = std::move(env);
    auto backend = Backend::start(options);
    // Until the server listens, a request throws; the catch turns that into another round of
    // polling. The outcome is not asserted here, so a backend that never answers shows up in the
    // caller's first check.
    eventually([&] {
        try {
            return backend->get("/api/status").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    });
    return backend;
}

std::unique_ptr<Backend> start_backend(const FakeRecognizer& fake, std::map<std::string, std::string> env = {},
                                       const std::string& extra_yaml = "") {
    // The extra YAML is appended after the closed remote block, so it must start with a top-level
    // key, as "server_sync:" does below.
    return start_backend_with("remote:\n  mode: byok\n  byok_api_key: k\n  backfill_speed: 10.0\n  deepgram_url: \"" +
                                  fake.base_url() + "\"\n" + extra_yaml,
                              std::move(env));
}

// Every JSON text frame that arrives within `quiet` of the previous one.
std::vector<json> drain(FeedClient& client, std::chrono::milliseconds quiet = 1500ms) {
    // The time limit applies to each read afresh, so the loop ends at the first pause of that
    // length, not after a fixed total. Callers drain once the recording has ended; a steady stream
    // of frames would keep the loop going.
    std::vector<json> out;
    while (auto frame = client.read(quiet)) out.push_back(json::parse(*frame));
    return out;
}

TEST(LostConnectionEndToEnd, ReportedOnceRestoredOnceAndNoAudioLost) {
    // Three connections are expected: the first is dropped, the second carries on live, and the
    // third sends the audio missed in between. drop_connection counts from 1, while the connection
    // vectors count from 0, so the third is index 2.
    FakeRecognizerOptions options;
    options.transcribe = true;
    FakeRecognizer fake(options);
    FakeHttpServer relay;
    auto backend = start_backend(fake, {},
                                 "server_sync:\n  enabled: true\n  url: \"" + relay.base_url() + "/api/captions\"\n");
    // Both feeds connect before the start, so that no frame of the recording is missed when they
    // are drained at the end.
    FeedClient control(backend->api_port(), "/ws/control");
    FeedClient page(backend->obs_port(), "/ws");
    ASSERT_EQ(backend->post("/api/start").status, 200);
    ASSERT_TRUE(fake.wait_for_audio(1, 2.6));
    fake.drop_connection(1);
    // Waits until the gap's connection has closed, meaning its finals are out, and the live one
    // has taken more than 32000 samples. Stopping sooner could cut off either of them and spoil
    // the counts below.
    ASSERT_TRUE(fake.wait_for_connections([](const std::vector<FakeConnection>& c) {
        return c.size() >= 3 && !c[2].open && c[1].audio_samples > 2 * 16000;
    }, 30s));
    const auto status = backend->get("/api/status").json();
    EXPECT_EQ(status["recogniser"], "connected");
    EXPECT_EQ(status["audio_dropped_seconds"], 0.0);
    EXPECT_EQ(status["is_transcribing"], true);
    ASSERT_EQ(backend->post("/api/stop").status, 200);
    EXPECT_EQ(backend->get("/api/status").json()["recogniser"], "idle");

    // Every slot of audio in exactly one final, in audio order.
    const auto items = backend->get("/api/transcriptions").json()["items"];
    // slots_of gives the first and last slot of a final, both included. A final covering slots 0
    // to 3 sets next to 4, so the following one must begin at 4: a start at 5 means lost audio, a
    // start at 3 repeated audio.
    int next = 0;
    for (const auto& item : items) {
        const auto [first, last] = slots_of(item["text"].get<std::string>());
        EXPECT_EQ(first, next) << item.dump();
        next = last + 1;
    }
    // Without a minimum, an empty or very short list would pass the loop above.
    EXPECT_GE(next, 4 * kSlotsPerSecond);

    const auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 3u);
    const auto& gap = conns[2].finals_sent;
    // Finals can be told apart by text alone because the text names the slots it covers, and no
    // slot occurs twice.
    auto in_gap = [&](const std::string& text) { return std::find(gap.begin(), gap.end(), text) != gap.end(); };
    // With an empty gap, the checks on backfilled finals would pass without testing anything.
    ASSERT_FALSE(gap.empty());

    // The control channel: one loss, one restore, every final, the gap's marked as backfill.
    int losses = 0, restores = 0, live = 0, late = 0;
    for (const auto& m : drain(control)) {
        if (m["type"] == "error") {
            EXPECT_EQ(m["message"], "Connection to the recogniser lost. Reconnecting...");
            ++losses;
        } else if (m["type"] == "state_changed" && m["message"] == "Connection to the recogniser restored.") {
            EXPECT_EQ(m["state"], "transcribing");
            ++restores;
        } else if (m["type"] == "transcription") {
            const std::string text = m["text"];
            if (in_gap(text)) {
                ++late;
                // In ordered_json, back() is the member that came last in the frame. The pair of
                // checks requires "backfill" to be that last member and to be true; live finals
                // must lack the key altogether.
                EXPECT_EQ(m.back(), true) << m.dump();
                EXPECT_EQ(std::prev(m.end()).key(), "backfill") << m.dump();
            } else {
                ++live;
                EXPECT_FALSE(m.contains("backfill")) << m.dump();
            }
        }
    }
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(restores, 1);
    EXPECT_TRUE(backend->process().wait_for_event(
        "state", 1s, {{"state", "transcribing"}, {"message", "Connection to the recogniser restored."}}));
    // Every final of the gap must arrive once, and live plus late must equal the stored list. If
    // 10 items are stored and 3 are from the gap, 7 must have come live.
    EXPECT_EQ(late, static_cast<int>(gap.size()));
    EXPECT_EQ(live + late, static_cast<int>(items.size()));

    // The page: every live final, none of the gap's (they would show as new words).
    int page_finals = 0;
    for (const auto& m : drain(page)) {
        // On the page only previews carry is_preview, so its mere presence marks a frame to skip.
        // The relay's posts below always have the member, and there its value is tested.
        if (m.contains("is_preview")) continue;
        EXPECT_FALSE(in_gap(m["text"])) << m.dump();
        ++page_finals;
    }
    EXPECT_EQ(page_finals, live);

    // The relay likewise: every live final, none of the gap's.
    ASSERT_TRUE(eventually([&] {
        // The wait accepts live or more finals so that it cannot hang on a surplus; the exact
        // count afterwards catches one.
        int finals = 0;
        for (const auto& request : relay.requests()) finals += json::parse(request.body)["is_preview"] == false;
        return finals >= live;
    }));
    int relay_finals = 0;
    for (const auto& request : relay.requests()) {
        const auto post = json::parse(request.body);
        if (post["is_preview"] == true) continue;
        EXPECT_FALSE(in_gap(post["text"])) << post.dump();
        ++relay_finals;
    }
    EXPECT_EQ(relay_finals, live);
}

TEST(LostConnectionEndToEnd, GivingUpStopsTheRecordingAndKeepsTheTranscript) {
    struct Case {
        const char* name;
        int status;  // what the reconnect is answered with
        // A 401 ends the attempts and its own text is reported. A 503 is retried until the time
        // limit runs out, and the report then says that the connection could not be restored.
        const char* error_start;
    } cases[] = {
        {"refused key", 401, "WebSocket error: server rejected WebSocket connection: HTTP 401"},
        {"refused for longer than the limit", 503, "Connection to the recogniser could not be restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecognizerOptions options;
        options.transcribe = true;
        FakeRecognizer fake(options);
        // The limit is lowered to 1500 ms through the environment so that the 503 case gives up
        // within the test's polling time.
        auto backend = start_backend(fake, {{"QM_TEST_RECONNECT_GIVE_UP_MS", "1500"}});
        FeedClient control(backend->api_port(), "/ws/control");
        ASSERT_EQ(backend->post("/api/start").status, 200);
        ASSERT_TRUE(fake.wait_for_audio(1, 2.2));
        // The refusal must be in place before the drop, otherwise a quick reconnect could be
        // accepted and the recording would carry on.
        fake.refuse_upgrades(c.status, 1000);
        fake.drop_connection(1);
        // No stop has been posted, so the flag can only turn false because the backend ended the
        // recording itself.
        ASSERT_TRUE(eventually([&] { return backend->get("/api/status").json()["is_transcribing"] == false; }));
        const auto status = backend->get("/api/status").json();
        EXPECT_EQ(status["state"], "ready");
        EXPECT_EQ(status["recogniser"], "idle");
        EXPECT_GE(backend->get("/api/transcriptions").json()["count"].get<int>(), 1);

        std::vector<std::string> errors;
        bool ready = false;
        for (const auto& m : drain(control)) {
            if (m["type"] == "error") errors.push_back(m["message"]);
            if (m["type"] == "state_changed" && m["state"] == "ready" && m["message"] == "Ready") ready = true;
        }
        // Fatal on a mismatch because both elements are indexed next. It also shows that repeated
        // attempts add no errors of their own: one for the loss, one for giving up.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "Connection to the recogniser lost. Reconnecting...");
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // rest of the message may vary.
        EXPECT_EQ(errors[1].rfind(c.error_start, 0), 0u) << errors[1];
        EXPECT_TRUE(ready);
        const auto lines = backend->process().lines();
        auto printed = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
        EXPECT_TRUE(printed("Connection to the recogniser lost. Reconnecting..."));
        EXPECT_TRUE(printed("Remote transcription error: " + errors[1]));
        // The launcher event of the restore never came; the stop's "ready" did.
        EXPECT_TRUE(backend->process().wait_for_event("state", 1s, {{"state", "ready"}, {"message", "Ready"}}));
        EXPECT_EQ(backend->post("/api/stop").status, 400) << "already stopped";
    }
}

// While a start opens the connection the status says so (a failed start: EngineFailedStart).
TEST(RecogniserLinkEndToEnd, StatusReadsConnectingUntilTheConnectionIsReady) {
    FakeRecognizerOptions options;
    options.transcribe = true;
    FakeRecognizer fake(options);
    fake.hold_upgrades(3s);
    auto backend = start_backend(fake);
    ASSERT_TRUE(backend->process().wait_for_event("state", 20s, {{"state", "ready"}}));
    auto recogniser = [&] { return backend->get("/api/status").json()["recogniser"].get<std::string>(); };
    EXPECT_EQ(recogniser(), "idle");
    // The start request does not return until the held connection is ready, so it runs on another
    // thread while this one reads the status. If an assertion returns early, the future's
    // destructor still waits for the request to finish.
    auto start = std::async(std::launch::async, [&] { return backend->post("/api/start"); });
    // The 2 s limit is shorter than the 3 s hold, so "connecting" has to show while the upgrade is
    // still held.
    ASSERT_TRUE(eventually([&] { return recogniser() == "connecting"; }, 2s)) << recogniser();
    std::this_thread::sleep_for(1s);  // well within the held upgrade
    EXPECT_EQ(recogniser(), "connecting");
    EXPECT_EQ(backend->get("/api/status").json()["is_transcribing"], false);
    // get() waits for the held request to complete. Only after that answer must the status read
    // "connected".
    ASSERT_EQ(start.get().status, 200);
    EXPECT_EQ(recogniser(), "connected");
    ASSERT_EQ(backend->post("/api/stop").status, 200);
    EXPECT_EQ(recogniser(), "idle");
}

// The proxy's session_end ends nothing by itself: a final sent after it still reaches every
// consumer, and once the proxy closes the recording ends as a give-up does, without a retry.
TEST(RecogniserLinkEndToEnd, SessionEndKeepsTheWordsStillOnTheirWay) {
    FakeRecognizerOptions options;
    options.handshake = FakeHandshake::ready;
    FakeRecognizer proxy(options);
    auto backend = start_backend_with("remote:\n  mode: managed\n  auth_token: t\n  server_url: \"http://127.0.0.1:" +
                                      std::to_string(proxy.port()) + "\"\n");
    ASSERT_TRUE(backend->process().wait_for_event("state", 20s, {{"state", "ready"}}));
    FeedClient control(backend->api_port(), "/ws/control");
    FeedClient page(backend->obs_port(), "/ws");
    ASSERT_EQ(backend->post("/api/start").status, 200);
    // A binary frame shows that the session is open and audio is flowing, so the scripted texts
    // below reach a running recording.
    ASSERT_TRUE(proxy.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));
    proxy.send_text(proxy_transcript("before the end", true));
    proxy.send_text(proxy_session_end(12));
    proxy.send_text(proxy_transcript("after the end", true));
    proxy.close_connection(1, 1000);  // after what it sent before
    ASSERT_TRUE(eventually([&] { return backend->get("/api/status").json()["is_transcribing"] == false; }));
    const auto status = backend->get("/api/status").json();
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["recogniser"], "idle");

    std::vector<std::string> texts;
    const auto items = backend->get("/api/transcriptions").json()["items"];
    for (const auto& item : items) texts.push_back(item["text"]);
    // The second text was sent after session_end, so its presence here shows that the message did
    // not cut off reception. The control feed and the page are compared with this same list, in
    // number and order.
    EXPECT_EQ(texts, (std::vector<std::string>{"before the end", "after the end"}));
    std::vector<std::string> finals, errors;
    for (const auto& m : drain(control)) {
        if (m["type"] == "transcription") finals.push_back(m["text"]);
        if (m["type"] == "error") errors.push_back(m["message"]);
    }
    EXPECT_EQ(finals, texts);
    // Exactly one error is expected: the announced end is reported, and the close that follows
    // adds neither a lost-connection message nor a second report.
    EXPECT_EQ(errors, std::vector<std::string>{"Transcription session ended by the service"});
    std::vector<std::string> shown;
    for (const auto& m : drain(page)) {
        if (!m.contains("is_preview")) shown.push_back(m["text"]);
    }
    EXPECT_EQ(shown, texts);
    std::this_thread::sleep_for(1s);  // a retry would come at once
    EXPECT_EQ(proxy.connections().size(), 1u);
    EXPECT_EQ(backend->post("/api/stop").status, 400) << "already stopped";
}

}  // namespace
}  // namespace qm::test
