// The OBS caption sink through the real executable: settings, status, control channel and
// following the stream, against the fake obs-websocket server and the fake recogniser.
#include "support/backend_process.h"
#include "support/display_feed_client.h"
#include "support/eventually.h"
#include "support/fake_obs_server.h"
#include "support/fake_recognizer.h"
#include "support/net_test_client.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <thread>

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;

// The initialiser registers the environment before main runs, in time for RUN_ALL_TESTS, and
// GoogleTest then owns and deletes it. The variable itself is not read again, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new VirtualMicEnvironment("obs", [](const std::filesystem::path&) {
        return std::vector<std::string>{"/dev/null"};
    }));

// Starts the executable with its recogniser address pointing at the fake, and returns once the API
// answers. obs_yaml is appended at the top level of the settings, so it must be a whole obs
// section ending in a line break, or empty. The fake must outlive the backend, which keeps using
// its address.
std::unique_ptr<Backend> start_backend(const FakeRecognizer& fake, const std::string& obs_yaml) {
    Backend::Options options;
    options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: test-key\n  deepgram_url: \"" +
                            fake.base_url() + "\"\n" + obs_yaml;
    // Short retries let the tests see several attempts within their waits.
    options.env["QM_TEST_OBS_RETRY_MS"] = "100";
    auto backend = Backend::start(options);
    // Until the server listens, a request throws, which counts as not ready yet. EXPECT is used
    // because ASSERT returns without a value and so does not compile in a function that returns
    // one.
    EXPECT_TRUE(eventually([&] {
        try {
            return backend->get("/api/version").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }));
    return backend;
}

Json status(Backend& backend) { return backend.get("/api/status").json(); }

// The obs_state messages of the control channel, in order, until `last` arrives.
std::vector<std::string> obs_states_until(WsTestClient& control, const std::string& last) {
    // Messages are consumed as they are read, so the next call on the same client goes on after
    // `last`. When nothing arrives for ten seconds the list comes back without it, so the caller
    // has to check the result.
    std::vector<std::string> states;
    while (auto text = control.receive(std::chrono::seconds(10))) {
        const auto message = Json::parse(*text);
        if (message["type"] != "obs_state") continue;
        EXPECT_EQ(message.begin().key(), "type");
        EXPECT_TRUE(message["message"].is_string());
        states.push_back(message["state"]);
        if (states.back() == last) break;
    }
    return states;
}

TEST(ObsBackend, FollowsTheStreamAndPutsFinalsIntoIt) {
    FakeRecognizer recogniser;
    const std::string password = "obs-secret-6f1e93";
    FakeObsServer obs({.password = password});
    auto backend = start_backend(recogniser, "obs:\n  captions: true\n  password: " + password + "\n  follow_stream: true\n"
                                             "  url: \"" + obs.url() + "\"\n");
    ASSERT_TRUE(eventually([&] { return status(*backend)["obs"] == "idle"; }));
    // Json is an ordered_json, which keeps the keys in the order they arrived; a plain
    // nlohmann::json would sort them and the position check below would mean nothing.
    const auto first = status(*backend);
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    const auto at = std::find(keys.begin(), keys.end(), "obs");
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(*std::prev(at), "audio_dropped_seconds");  // right after the members it follows
    ASSERT_TRUE(backend->process().wait_for_event("state", std::chrono::seconds(20), {{"state", "ready"}}));

    // No request to start a recording is made: follow_stream alone has to turn the stream's start
    // into one.
    obs.start_stream();
    ASSERT_TRUE(eventually([&] { return status(*backend)["is_transcribing"] == true; }));
    // An audio frame at the recogniser proves that its connection is open, so the results sent
    // next have somewhere to go.
    ASSERT_TRUE(recogniser.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));
    recogniser.send_text(deepgram_results("Hello from the stream", true));
    recogniser.send_text(deepgram_results("and a second caption", true));
    ASSERT_TRUE(obs.wait([&] { return obs.live_caption_texts().size() >= 2; }));
    EXPECT_EQ(obs.live_caption_texts()[0], "Hello from the stream");
    // Finals run on from one another and wrap at 32 columns, the width of a CEA-608 row. "Hello
    // from the stream and a" has 27 columns, and " second" would make it 34.
    EXPECT_EQ(obs.live_caption_texts()[1], "Hello from the stream and a\nsecond caption");

    obs.stop_stream();
    ASSERT_TRUE(eventually([&] { return status(*backend)["is_transcribing"] == false; }));
    EXPECT_EQ(status(*backend)["obs"], "idle");
    // The password went to OBS only as the challenge's answer, and into no output.
    EXPECT_EQ(backend->process().stderr_text().find(password), std::string::npos);
    for (const auto& line : backend->process().lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST(ObsBackend, SettingsAppliedLiveAndStatesOnTheControlChannel) {
    FakeRecognizer recogniser;
    auto backend = start_backend(recogniser, "");
    // A new settings file has no obs section; the sink is off.
    EXPECT_FALSE(backend->get("/api/config").json().contains("obs"));
    EXPECT_EQ(status(*backend)["obs"], "off");

    WsTestClient control;
    ASSERT_TRUE(control.connect(static_cast<unsigned short>(backend->api_port()), "/ws/control"));
    ASSERT_TRUE(control.receive());  // the greeting

    // The port is free and nothing listens on it yet, so the first attempts must fail; the server
    // started further down takes the same port.
    const int port = free_port_block(1);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port);
    auto put = backend->put("/api/config", R"({"settings":{"obs":{"captions":true,"url":")" + url + R"("}}})");
    ASSERT_EQ(put.status, 200);
    // A change to the obs section is applied without reloading the engine.
    EXPECT_EQ(put.json()["engine_reloaded"], false);
    EXPECT_EQ(obs_states_until(control, "unreachable"), (std::vector<std::string>{"connecting", "unreachable"}));
    EXPECT_EQ(status(*backend)["obs"], "unreachable");

    {
        FakeObsServer obs({.port = static_cast<unsigned short>(port), .password = "secret"});
        // The list holds auth_failed alone, so the retries made meanwhile sent neither another
        // connecting nor another unreachable.
        EXPECT_EQ(obs_states_until(control, "auth_failed"), std::vector<std::string>{"auth_failed"});
        // The dotted key changes one member and leaves captions and url as the earlier request set
        // them.
        ASSERT_EQ(backend->put("/api/config", R"({"settings":{"obs.password":"secret"}})").status, 200);
        EXPECT_EQ(obs_states_until(control, "idle"), (std::vector<std::string>{"connecting", "idle"}));
        // One connection was refused and one was made with the new password; a retry with the old
        // one would raise the count.
        EXPECT_EQ(obs.connections(), 2);
    }
    ASSERT_EQ(backend->put("/api/config", R"({"settings":{"obs":{"captions":false}}})").status, 200);
    // The fake server is gone by now, so connecting or unreachable may come before off. That is
    // why the last state is checked and not the whole list.
    const auto after = obs_states_until(control, "off");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "off");
    EXPECT_EQ(status(*backend)["obs"], "off");
    EXPECT_EQ(backend->terminate(), 0);
}

// A broken OBS sending stream starts and stops as fast as it can: the recording started
// before it goes on (captions keep reaching the page), the control channel gets a bounded
// number of obs_state messages, and once the flood is over no train of starts and stops
// follows it (each start would be a new recogniser connection).
TEST(ObsBackend, AFloodOfStreamStatesNeitherFlapsRecordingsNorHoldsUpCaptions) {
    FakeRecognizer recogniser;
    FakeObsServer obs;
    auto backend = start_backend(recogniser, "obs:\n  captions: true\n  follow_stream: true\n  url: \"" + obs.url() + "\"\n");
    ASSERT_TRUE(eventually([&] { return status(*backend)["obs"] == "idle"; }));
    ASSERT_TRUE(backend->process().wait_for_event("state", std::chrono::seconds(20), {{"state", "ready"}}));
    obs.start_stream();
    ASSERT_TRUE(eventually([&] { return status(*backend)["is_transcribing"] == true; }));
    ASSERT_TRUE(recogniser.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));

    std::atomic<bool> reading{true};
    std::atomic<int> obs_states{0};
    // The control channel is read on its own thread so that its messages are counted while the
    // main thread sends captions. The 200 ms limit on a read lets the loop notice soon that
    // `reading` was cleared.
    std::thread control_reader([&] {
        FeedClient control(backend->api_port(), "/ws/control");
        while (reading) {
            if (auto frame = control.read(std::chrono::milliseconds(200)))
                if (Json::parse(*frame)["type"] == "obs_state") ++obs_states;
        }
    });
    FeedClient page(backend->obs_port(), "/ws");
    // Taken while the first recording is running, so whatever is added later comes from the flood.
    const auto connections_before = recogniser.connections().size();

    // The limit on obs_state messages at the end counts these seconds as its 4: 10 * (4 + 6) + 2 =
    // 102. A longer flood needs that limit raised with it.
    const auto flood = std::chrono::seconds(4);
    obs.flood_stream(flood);
    int delivered = 0;
    // Each round sends one final and reads the page until a frame contains it, or until three
    // seconds pass without a frame. The loop ends with the flood, or after 40 captions if the
    // flood does not end.
    for (int i = 0; obs.floods_done() == 0 && i < 40; ++i) {
        const std::string text = "caption number " + std::to_string(i);
        recogniser.send_text(deepgram_results(text, true));
        bool seen = false;
        while (auto frame = page.read(std::chrono::seconds(3))) {
            if (frame->find(text) != std::string::npos) {
                seen = true;
                break;
            }
        }
        if (seen) ++delivered;
    }
    ASSERT_TRUE(obs.wait([&] { return obs.floods_done() == 1; }));
    EXPECT_GE(delivered, 3) << "captions stopped reaching the page during the flood";

    // It ends live: the recording goes on, and nothing starts or stops any more.
    ASSERT_TRUE(eventually([&] { return status(*backend)["obs"] == "live"; }));
    // The wait is expected to run out: for four seconds the flood may have added two connections
    // at most, one for each recording started again.
    EXPECT_FALSE(recogniser.wait_for_connections(
        [&](const std::vector<FakeConnection>& c) { return c.size() > connections_before + 2; },
        std::chrono::seconds(4)));
    EXPECT_EQ(status(*backend)["is_transcribing"], true);
    // Cleared before the join, or the reader would not end; the count is read after the join, when
    // it can no longer change.
    reading = false;
    control_reader.join();
    // Ten a second at most, and the last.
    EXPECT_LE(obs_states.load(), 10 * (4 + 6) + 2);
    EXPECT_GE(obs_states.load(), 1);
    EXPECT_EQ(backend->terminate(), 0);
}

}  // namespace
}  // namespace qm::test
