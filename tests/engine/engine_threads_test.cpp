// Thread ownership of the cloud engine and the controller around it: one joiner per thread,
// stops that cut a pending start short, serialised starts and stops, callbacks that never
// reach a controller that has gone. Run under ThreadSanitizer as well as AddressSanitizer.
#include "client/recording_session.h"

#include "backend/app_controller.h"
#include "client/deepgram_transcription.h"
#include "engine_harness.h"
#include "support/captured_stdout.h"
#include "support/engine_log_capture.h"
#include "support/fake_http_server.h"
#include "support/fake_recognizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Settings = std::vector<std::pair<std::string, Config::Value>>;

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - begin;
}

TEST(RecordingSessionThreads, ConcurrentJoinsAndAbortJoinTheEngineThreadOnce) {
    const std::string refused = "ws://127.0.0.1:" + std::to_string(refused_port());
    for (int round = 0; round < 20; ++round) {
        ConversationSettings settings;
        settings.url = refused;
        RecordingSession session(settings, RecognitionMessageHandler(false, {}, [] { return "User"; }));
        session.start();
        session.request_stop();
        std::atomic<int> ended{0};
        std::vector<std::thread> joiners;
        for (int i = 0; i < 3; ++i) {
            joiners.emplace_back([&, i] {
                if (i == 2) {
                    session.abort();
                    ++ended;
                } else if (session.join_for(10s)) {
                    ++ended;
                }
            });
        }
        for (auto& t : joiners) t.join();
        EXPECT_EQ(ended.load(), 3);
        EXPECT_TRUE(session.finished());
    }
}

// A stop, or the full stop of a reload or shutdown, withdraws a start that is still waiting
// for its connection: both return at once instead of after the connection time limit, and
// the withdrawn start reports no failure.
TEST(EngineThreads, AStopWithdrawsAPendingStartAtOnce) {
    FakeRecognizerOptions silent_options;
    silent_options.handshake = FakeHandshake::silent;
    FakeRecognizer silent_proxy(silent_options);
    BlackholeListener blackhole;
    struct Case {
        std::string name;
        Settings settings;
        bool full_stop;
    };
    const Settings managed{{"remote.mode", "managed"}, {"remote.server_url", silent_proxy.base_url()},
                           {"remote.auth_token", "t"}};
    const Settings connecting{{"remote.mode", "byok"}, {"remote.byok_api_key", "k"},
                              {"remote.deepgram_url", "ws://127.0.0.1:" + std::to_string(blackhole.port())}};
    const std::vector<Case> cases = {
        {"silent handshake, stop_recording", managed, false},
        {"silent handshake, stop", managed, true},
        {"connecting, stop_recording", connecting, false},
        {"connecting, stop", connecting, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        EngineLogCapture log;
        auto config = make_config(c.settings);
        DeepgramTranscriptionEngine engine(*config);
        EngineEvents events;
        events.attach(engine);
        ASSERT_TRUE(engine.initialize());
        const int connections_before = silent_proxy.record().connections;
        auto started = std::async(std::launch::async, [&] {
            const auto begin = std::chrono::steady_clock::now();
            const bool ok = engine.start_recording();
            return std::make_pair(ok, std::chrono::steady_clock::now() - begin);
        });
        if (c.settings == managed) {
            ASSERT_TRUE(silent_proxy.wait_for([&](const FakeRecord& r) {
                return r.connections > connections_before && !r.text_frames.empty();
            }));
        } else {
            const std::string connecting_to = "Connecting to ws://127.0.0.1:" + std::to_string(blackhole.port());
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            auto logged = [&] {
                for (const auto& r : log.records()) {
                    if (r.text.rfind(connecting_to, 0) == 0) return true;
                }
                return false;
            };
            while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(logged());
        }
        const auto stop_took = timed([&] { c.full_stop ? engine.stop() : engine.stop_recording(); });
        ASSERT_EQ(started.wait_for(2s), std::future_status::ready);
        const auto [ok, start_took] = started.get();
        EXPECT_FALSE(ok);
        EXPECT_LT(start_took, 14s);
        EXPECT_LT(stop_took, 2s);
        EXPECT_FALSE(engine.is_recording_active());
        EXPECT_EQ(engine._last_error(), std::nullopt);
        EXPECT_EQ(log.count("Timed out waiting for Deepgram WebSocket connection"), 0u);
        engine.stop();  // any thread still ending is stopped and joined here
        EXPECT_TRUE(events.seen().errors.empty()) << events.seen().errors.front();
    }
}

TEST(EngineThreads, ShutDownIsLoggedOnceForEachStopOfALiveEngine) {
    TempHome home;
    EngineLogCapture log;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}});
    {
        DeepgramTranscriptionEngine engine(*config);
        ASSERT_TRUE(engine.initialize());
        engine.stop();
        engine.stop();
        EXPECT_EQ(log.count("DeepgramTranscriptionEngine shut down"), 1u);
        ASSERT_TRUE(engine.initialize());  // ready again: the next stop is reported again
        engine.stop();
        EXPECT_EQ(log.count("DeepgramTranscriptionEngine shut down"), 2u);
    }  // the destructor's stop has nothing left to report
    EXPECT_EQ(log.count("DeepgramTranscriptionEngine shut down"), 2u);
}

// An error callback that throws ends the conversation once: the failure is logged, the
// loop is not run again and again, and the engine stops cleanly.
TEST(EngineThreads, AFailureEscapingTheConversationEndsItOnce) {
    TempHome home;
    EngineLogCapture log;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", "ws://127.0.0.1:" + std::to_string(refused_port())}});
    DeepgramTranscriptionEngine engine(*config);
    std::atomic<int> calls{0};
    engine.set_error_callback([&](const std::string&) {
        ++calls;
        throw std::runtime_error("receiver failed");
    });
    engine.connect_wait = 3s;
    ASSERT_TRUE(engine.initialize());
    CapturedStdout out;
    EXPECT_FALSE(engine.start_recording());
    EXPECT_TRUE(log.wait_for("error", "Event-loop error: receiver failed"));
    EXPECT_EQ(log.count("Event-loop error: receiver failed"), 1u);
    EXPECT_EQ(calls.load(), 1);
    const auto took = timed([&] { engine.stop(); });
    EXPECT_LT(took, 2s);
}

// Records the controller's state reports (several threads report).
struct StateLog {
    std::mutex mutex;
    std::vector<std::string> states;
    void attach(AppController& controller) {
        controller.on_state_changed.set([this](const std::string& state, const std::string&) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
    }
    bool wait_for(const std::string& state, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (std::find(states.begin(), states.end(), state) != states.end()) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::size_t count(const std::string& state) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(states.begin(), states.end(), state));
    }
};

// Starts and stops from several control clients at once: each successful start is matched
// by one successful stop, every recording gets its own connection, and nothing is joined
// twice (the sanitizers watch).
TEST(ControllerThreads, ConcurrentStartsAndStopsFromSeveralClients) {
    TempHome home;
    FakeRecognizer fake;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", fake.base_url()}});
    StateLog states;
    AppController controller(config);
    states.attach(controller);
    CapturedStdout out;
    controller._initialize_engine();
    ASSERT_TRUE(states.wait_for("ready"));

    std::atomic<int> starts{0}, stops{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 6; ++i) {
                if ((i + c) % 2 == 0) {
                    if (controller.start_transcription().success) ++starts;
                } else if (controller.stop_transcription().success) {
                    ++stops;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    if (controller.stop_transcription().success) ++stops;
    EXPECT_GT(starts.load(), 0);
    EXPECT_EQ(starts.load(), stops.load());
    EXPECT_FALSE(controller.is_transcribing);
    EXPECT_EQ(states.count("transcribing"), static_cast<std::size_t>(starts.load()));
    EXPECT_TRUE(fake.wait_for([&](const FakeRecord& r) { return r.connections == starts.load() && r.closed; }));
    controller.shutdown();
}

// A start that waits for a silent proxy does not hold the shutdown up.
TEST(ControllerThreads, ShutdownWithdrawsAPendingStart) {
    TempHome home;
    FakeRecognizerOptions options;
    options.handshake = FakeHandshake::silent;
    FakeRecognizer proxy(options);
    auto config = make_config({{"remote.mode", "managed"}, {"remote.server_url", proxy.base_url()},
                               {"remote.auth_token", "t"}});
    StateLog states;
    AppController controller(config);
    states.attach(controller);
    CapturedStdout out;
    controller._initialize_engine();
    ASSERT_TRUE(states.wait_for("ready"));
    auto started = std::async(std::launch::async, [&] { return controller.start_transcription(); });
    ASSERT_TRUE(proxy.wait_for([](const FakeRecord& r) { return !r.text_frames.empty(); }));

    const auto took = timed([&] { controller.shutdown(); });
    EXPECT_LT(took, 2s);
    ASSERT_EQ(started.wait_for(1s), std::future_status::ready);
    const auto outcome = started.get();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Shutting down");
    EXPECT_EQ(out.count_lines_starting_with("ERROR: "), 0u);
    EXPECT_EQ(controller.start_transcription().message, "Shutting down");
    EXPECT_EQ(controller.reload_engine().message, "Shutting down");
}

// The controller owns the relay workers: a post still waiting for a silent relay server is
// abandoned by the shutdown and its worker joined before shutdown() returns, so nothing of
// it is heard afterwards.
TEST(ControllerThreads, ShutdownAbandonsRelayPostsAndJoinsTheWorkers) {
    TempHome home;
    FakeRecognizer fake;
    FakeHttpServer relay([](const RecordedRequest&) {
        ScriptedResponse r;
        r.silent = true;
        return r;
    });
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", fake.base_url()},
                               {"server_sync.enabled", true},
                               {"server_sync.url", relay.base_url() + "/api/transcription"}});
    StateLog states;
    AppController controller(config);
    states.attach(controller);
    CapturedStdout out;
    controller._initialize_engine();
    ASSERT_TRUE(states.wait_for("ready"));
    ASSERT_TRUE(controller.start_transcription().success);
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));
    fake.send_text(deepgram_results("held back", true));
    ASSERT_TRUE(relay.wait_for_requests(1, 5s));

    const auto took = timed([&] { controller.shutdown(); });
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(out.contains_line("Server sync stopped"));
    // The post's time limit (2 s) would have ended it with a line of its own by now.
    EXPECT_FALSE(out.wait_for_prefix("Server sync timeout", 1, 3s));
    EXPECT_EQ(out.count_lines_starting_with("[Server Sync] HTTP request: "), 0u);
}

// Callbacks that an engine still holds after its controller has gone reach nothing.
TEST(ControllerThreads, EngineCallbacksDoNotOutliveTheController) {
    TempHome home;
    FakeRecognizer fake;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", fake.base_url()}});
    std::shared_ptr<DeepgramTranscriptionEngine> engine;
    {
        StateLog states;
        AppController controller(config);
        states.attach(controller);
        controller._initialize_engine();
        ASSERT_TRUE(states.wait_for("ready"));
        engine = std::dynamic_pointer_cast<DeepgramTranscriptionEngine>(controller.transcription_engine.load());
        ASSERT_TRUE(engine);
    }
    CapturedStdout out;
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));
    fake.send_text(deepgram_results("after the controller", false));
    fake.send_text(deepgram_results("after the controller", true));
    fake.drop_connection();
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }));
    engine->stop();
    EXPECT_EQ(out.count_lines_starting_with("Remote transcription error: "), 0u);
}

}  // namespace
}  // namespace qm::test
