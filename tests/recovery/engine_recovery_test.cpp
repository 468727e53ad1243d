// The engine against a recogniser that drops, refuses and stalls, with the virtual
// microphone playing audio whose every 8 ms names its own position (see FakeRecognizer).
#include "recognition/deepgram_transcription_engine.h"

#include "backend/transcript_store.h"
#include "settings/config.h"
#include "support/engine_log_capture.h"
#include "support/fake_recognizer.h"
#include "support/temp_home.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using LinkEvent = TranscriptionEngine::LinkEvent;

// The microphone plays 4 minutes of position-naming audio at 4 times real time.
constexpr int kSpeed = 4;

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new VirtualMicEnvironment("recovery", [](const std::filesystem::path& dir) {
        write_raw_pcm(dir / "audio.raw", transcribed_audio(240));
        return std::vector<std::string>{"--speed", std::to_string(kSpeed), (dir / "audio.raw").string()};
    }));

// Everything the engine reported, with the finals kept as the controller keeps them.
struct Seen {
    std::vector<TranscriptionResult> finals;  // in order of arrival
    std::vector<TranscriptionResult> previews;
    std::vector<std::string> errors;
    std::vector<std::pair<LinkEvent, std::string>> links;
    int count(LinkEvent e) const {
        return static_cast<int>(std::count_if(links.begin(), links.end(), [&](const auto& l) { return l.first == e; }));
    }
};

class Recorder {
public:
    void attach(DeepgramTranscriptionEngine& engine) {
        engine.set_callbacks([this](const TranscriptionResult& r) { update([&](Seen& s) { s.previews.push_back(r); }); },
                             [this](const TranscriptionResult& r) {
                                 transcript.append(r);
                                 update([&](Seen& s) { s.finals.push_back(r); });
                             });
        engine.set_error_callback([this](const std::string& e) { update([&](Seen& s) { s.errors.push_back(e); }); });
        engine.set_link_callback([this](LinkEvent e, const std::string& text) {
            update([&](Seen& s) { s.links.emplace_back(e, text); });
        });
    }
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool wait_for(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds timeout = 20s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(seen_); });
    }
    TranscriptStore transcript;

private:
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f(seen_);
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Seen seen_;
};

// Every slot from the first to the last is named by exactly one final, in transcript order.
void expect_exact_coverage(const std::vector<TranscriptionResult>& transcript, int min_slots) {
    int next = 0;
    for (const auto& r : transcript) {
        const auto [first, last] = slots_of(r.text);
        ASSERT_GE(first, 0) << r.text;
        EXPECT_EQ(first, next) << "gap or overlap before \"" << r.text << "\"";
        next = last + 1;
    }
    EXPECT_GE(next, min_slots);
}

class EngineRecovery : public ::testing::Test {
protected:
    std::unique_ptr<DeepgramTranscriptionEngine> byok_engine(const FakeRecognizer& fake) {
        config = std::make_shared<Config>();
        config->set("remote.mode", "byok");
        config->set("remote.byok_api_key", "k");
        config->set("remote.deepgram_url", fake.base_url());
        config->set("remote.backfill_speed", 10.0);
        return make_engine();
    }
    std::unique_ptr<DeepgramTranscriptionEngine> managed_engine(const FakeRecognizer& fake) {
        config = std::make_shared<Config>();
        config->set("remote.mode", "managed");
        config->set("remote.auth_token", "t");
        config->set("remote.server_url", "http://127.0.0.1:" + std::to_string(fake.port()));
        config->set("remote.backfill_speed", 10.0);
        return make_engine();
    }
    std::unique_ptr<DeepgramTranscriptionEngine> make_engine() {
        auto engine = std::make_unique<DeepgramTranscriptionEngine>(*config, "Ann");
        engine->give_up_after = 20s;
        recorder->attach(*engine);
        EXPECT_TRUE(engine->initialize());
        return engine;
    }
    // Waits until connection `id` has received `seconds` of audio.
    static bool heard(const FakeRecognizer& fake, int id, double seconds) {
        return fake.wait_for_connections([&](const std::vector<FakeConnection>& c) {
            return static_cast<int>(c.size()) >= id && c[id - 1].audio_samples >= seconds * 16000;
        }, 20s);
    }
    static bool closed(const FakeRecognizer& fake, int id) {
        return fake.wait_for_connections([&](const std::vector<FakeConnection>& c) {
            return static_cast<int>(c.size()) >= id && !c[id - 1].open;
        }, 20s);
    }

    TempHome home;
    EngineLogCapture log;
    std::shared_ptr<Config> config;
    std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();
};

FakeRecognizerOptions transcribing() {
    FakeRecognizerOptions options;
    options.transcribe = true;
    return options;
}

// A connection lost in every way, once or several times: one loss and one restore per gap,
// live audio on the new connection, the gap on a second one, and every slot in exactly one
// final, in audio order.
TEST_F(EngineRecovery, EveryWayOfLosingTheConnectionLosesNoAudio) {
    struct Case {
        const char* name;
        std::function<void(FakeRecognizer&, int id)> cut;
        int refusals = 0;  // upgrades refused before the reconnect succeeds
    } cases[] = {
        {"reset", [](FakeRecognizer& f, int id) { f.drop_connection(id); }},
        {"peer close 1011", [](FakeRecognizer& f, int id) { f.close_connection(id, 1011); }},
        {"peer close 1000", [](FakeRecognizer& f, int id) { f.close_connection(id, 1000); }},
        {"refused retries", [](FakeRecognizer& f, int id) { f.drop_connection(id); }, 2},
        {"a peer that answers nothing, pings included", [](FakeRecognizer& f, int id) { f.stall(id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_unique<Recorder>();
        FakeRecognizer fake(transcribing());
        auto engine = byok_engine(fake);
        engine->ping_interval = 300ms;
        engine->stall_timeout = 1500ms;
        ASSERT_TRUE(engine->start_recording());
        ASSERT_TRUE(heard(fake, 1, 3.3));  // mid-second: an utterance is cut
        fake.refuse_upgrades(500, c.refusals);
        c.cut(fake, 1);
        ASSERT_TRUE(recorder->wait_for([](const Seen& s) { return s.count(LinkEvent::restored) == 1; }));
        EXPECT_EQ(engine->recogniser_state(), "connected");
        // The live connection (2) and the gap on a second one (3), closed when done.
        ASSERT_TRUE(heard(fake, 2, 2.0));
        ASSERT_TRUE(closed(fake, 3));
        engine->stop_recording();

        const auto seen = recorder->seen();
        EXPECT_EQ(seen.count(LinkEvent::lost), 1);
        EXPECT_EQ(seen.count(LinkEvent::gave_up), 0);
        EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
        expect_exact_coverage(recorder->transcript.snapshot(), 5 * kSlotsPerSecond);
        const auto conns = fake.connections();
        ASSERT_EQ(conns.size(), 3u);
        EXPECT_TRUE(conns[1].close_stream) << "the stop ends the live connection with CloseStream";
        EXPECT_TRUE(conns[2].close_stream) << "the backfill ends with CloseStream";
        for (const auto& r : seen.finals) {
            const bool from_backfill = std::find(conns[2].finals_sent.begin(), conns[2].finals_sent.end(),
                                                 r.text) != conns[2].finals_sent.end();
            EXPECT_EQ(r.backfill, from_backfill) << r.text;
            ASSERT_TRUE(r.audio) << r.text;
            EXPECT_EQ(r.audio->start_ms, slots_of(r.text).first * 8) << r.text;
        }
        // Previews of the gap are marked too (the owner shows them nowhere). The cut utterance
        // may be previewed by the lost connection and again by the gap's, with the same text,
        // so the marks are checked against who sent what rather than by text alone.
        std::vector<std::string> marked, unmarked;
        for (const auto& p : seen.previews) (p.backfill ? marked : unmarked).push_back(p.text);
        EXPECT_EQ(marked, conns[2].previews_sent);
        const auto sent_by = [](const FakeConnection& c, const std::string& text) {
            return std::find(c.previews_sent.begin(), c.previews_sent.end(), text) != c.previews_sent.end();
        };
        for (const auto& text : unmarked) EXPECT_TRUE(sent_by(conns[0], text) || sent_by(conns[1], text)) << text;
        EXPECT_EQ(engine->recogniser_state(), "idle");
        EXPECT_EQ(engine->audio_dropped_seconds(), 0.0);
    }
}

// The connection that carries the gap lost in turn, before it has delivered: what it had not
// covered goes on the next one, so every slot is still in exactly one final, in audio order.
TEST_F(EngineRecovery, ALostGapConnectionLeavesWhatItHadNotCoveredToTheNext) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> cuts;  // connection, finals it sends before it ends
        int refusals;  // upgrades refused first, for a gap of several seconds
    } cases[] = {
        {"at once", {{3, 0}}, 0},
        {"after one final", {{3, 1}}, 2},
        {"twice in a row", {{3, 0}, {4, 1}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_unique<Recorder>();
        FakeRecognizer fake(transcribing());
        for (const auto& [id, finals] : c.cuts) fake.cut_after_finals(id, finals);
        auto engine = byok_engine(fake);
        ASSERT_TRUE(engine->start_recording());
        ASSERT_TRUE(heard(fake, 1, 3.3));
        fake.refuse_upgrades(500, c.refusals);
        fake.drop_connection(1);
        ASSERT_TRUE(recorder->wait_for([](const Seen& s) { return s.count(LinkEvent::restored) == 1; }));
        // The gap goes through on the connection after the cut ones, closed when it is done.
        const int last = 3 + static_cast<int>(c.cuts.size());
        ASSERT_TRUE(closed(fake, last));
        ASSERT_TRUE(heard(fake, 2, 2.0));
        engine->stop_recording();

        const auto seen = recorder->seen();
        EXPECT_EQ(seen.count(LinkEvent::lost), 1) << "the loss of a second connection is no news";
        EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
        expect_exact_coverage(recorder->transcript.snapshot(), 5 * kSlotsPerSecond);
        const auto conns = fake.connections();
        ASSERT_EQ(conns.size(), static_cast<std::size_t>(last));
        for (const auto& [id, finals] : c.cuts) EXPECT_EQ(conns[id - 1].finals_sent.size(), static_cast<std::size_t>(finals));
        EXPECT_FALSE(conns[last - 1].finals_sent.empty());
        EXPECT_TRUE(conns[last - 1].close_stream);
    }
}

// Liveness comes from the connection, not from speech: a peer that answers pings and sends
// no result for 70 s of audio is alive. No loss, one connection, every sample sent once.
TEST_F(EngineRecovery, AQuietPeerThatAnswersPingsIsNotLost) {
    FakeRecognizer fake;  // sends nothing of its own; its WebSocket layer answers pings
    auto engine = byok_engine(fake);
    engine->ping_interval = 300ms;
    engine->stall_timeout = 1500ms;  // 70 s of audio take about 17 s at 4 times real time
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.binary_bytes >= 70u * 32000; }, 40s));
    EXPECT_EQ(engine->recogniser_state(), "connected");
    engine->stop_recording();

    const auto seen = recorder->seen();
    EXPECT_TRUE(seen.links.empty()) << "no loss reported";
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_FALSE(log.contains("error", "Receive error"));
    const auto record = fake.record();
    EXPECT_EQ(record.connections, 1);
    const auto audio = transcribed_audio(240);
    std::size_t at = 0;
    for (const auto& frame : record.binary_frames) {
        for (std::size_t i = 0; i + 1 < frame.size(); i += 2, ++at) {
            const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[i]) |
                                                          (static_cast<std::uint8_t>(frame[i + 1]) << 8));
            ASSERT_LT(at, audio.size());
            ASSERT_EQ(sample, expected_pcm(audio[at])) << "sample " << at;
        }
    }
    EXPECT_GE(at, 70u * 16000);
}

TEST_F(EngineRecovery, RepeatedLossesEachReportOnceAndTheGapsAreFilled) {
    FakeRecognizer fake(transcribing());
    auto engine = byok_engine(fake);
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(heard(fake, 1, 2.5));
    fake.drop_connection(1);
    ASSERT_TRUE(heard(fake, 2, 0.5));
    fake.drop_connection(2);  // while the first gap may still be on its way
    ASSERT_TRUE(recorder->wait_for([](const Seen& s) { return s.count(LinkEvent::restored) == 2; }));
    ASSERT_TRUE(fake.wait_for_connections([&](const std::vector<FakeConnection>& c) {
        // Only the live connection is left open (the gaps are done), and it has streamed a while.
        const auto open = std::count_if(c.begin(), c.end(), [](const auto& x) { return x.open; });
        const auto live = std::find_if(c.begin(), c.end(), [](const auto& x) { return x.open; });
        return c.size() >= 4 && open == 1 && live->audio_samples > 16000;
    }, 20s));
    engine->stop_recording();
    const auto seen = recorder->seen();
    EXPECT_EQ(seen.count(LinkEvent::lost), 2);
    EXPECT_EQ(seen.count(LinkEvent::restored), 2);
    expect_exact_coverage(recorder->transcript.snapshot(), 4 * kSlotsPerSecond);
}

TEST_F(EngineRecovery, RefusedSecondConnectionSendsTheGapFirstOnTheLiveOne) {
    auto options = transcribing();
    options.refuse_concurrent = true;
    FakeRecognizer fake(options);
    auto engine = byok_engine(fake);
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(heard(fake, 1, 2.5));
    fake.drop_connection(1);
    ASSERT_TRUE(recorder->wait_for([](const Seen& s) { return s.count(LinkEvent::restored) == 1; }));
    ASSERT_TRUE(heard(fake, 2, 6.0));
    engine->stop_recording();
    EXPECT_EQ(fake.connections().size(), 2u);
    expect_exact_coverage(recorder->transcript.snapshot(), 6 * kSlotsPerSecond);
    const auto seen = recorder->seen();
    EXPECT_TRUE(std::any_of(seen.finals.begin(), seen.finals.end(), [](const auto& r) { return r.backfill; }));
}

TEST_F(EngineRecovery, AnOutageLongerThanTheBufferCountsWhatWasDropped) {
    FakeRecognizer fake(transcribing());
    auto engine = byok_engine(fake);
    engine->gap_capacity_samples = 16 * 1024;  // about one second
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(heard(fake, 1, 1.5));
    fake.refuse_upgrades(503, 3);  // about 1.5 s of tries: 6 s of audio at 4x
    fake.drop_connection(1);
    ASSERT_TRUE(recorder->wait_for([](const Seen& s) { return s.count(LinkEvent::restored) == 1; }));
    ASSERT_TRUE(heard(fake, 2, 1.0));
    EXPECT_GT(engine->audio_dropped_seconds(), 2.0);
    engine->stop_recording();
    // What was kept is transcribed once, in order; the dropped part is a single hole.
    const auto transcript = recorder->transcript.snapshot();
    int holes = 0, next = 0;
    for (const auto& r : transcript) {
        const auto [first, last] = slots_of(r.text);
        EXPECT_GE(first, next) << r.text;
        holes += first > next;
        next = last + 1;
    }
    EXPECT_EQ(holes, 1);
}

TEST_F(EngineRecovery, GivesUpOnlyWhenRetryingCannotHelp) {
    struct Case {
        const char* name;
        bool managed;
        std::function<void(FakeRecognizer&)> cut;
        const char* error;  // the final error's beginning
    } cases[] = {
        {"401 at the reconnect", false,
         [](FakeRecognizer& f) { f.refuse_upgrades(401, 1); f.drop_connection(1); },
         "WebSocket error: server rejected WebSocket connection: HTTP 401"},
        {"403 at the reconnect", false,
         [](FakeRecognizer& f) { f.refuse_upgrades(403, 1); f.close_connection(1, 1011); },
         "WebSocket error: server rejected WebSocket connection: HTTP 403"},
        {"refused for longer than the limit", false,
         [](FakeRecognizer& f) { f.refuse_upgrades(500, 1000); f.drop_connection(1); },
         "Connection to the recogniser could not be restored"},
        {"credits used up", true,
         [](FakeRecognizer& f) { f.send_text(proxy_error("INSUFFICIENT_CREDITS", "Out of credits")); },
         "[INSUFFICIENT_CREDITS] Out of credits"},
        {"session ended, then closed", true,
         [](FakeRecognizer& f) {
             f.send_text(proxy_session_end(12));
             f.close_connection(1, 1000);
         },
         "Transcription session ended by the service"},
        {"proxy auth error at the reconnect", true,
         [](FakeRecognizer& f) {
             f.set_handshake(FakeHandshake::refuse, proxy_error(std::nullopt, "token revoked"));
             f.drop_connection(1);
         },
         "Proxy auth error: token revoked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_unique<Recorder>();
        auto options = transcribing();
        if (c.managed) options.handshake = FakeHandshake::ready;
        FakeRecognizer fake(options);
        auto engine = c.managed ? managed_engine(fake) : byok_engine(fake);
        engine->give_up_after = 2s;
        ASSERT_TRUE(engine->start_recording());
        ASSERT_TRUE(heard(fake, 1, 0.5));
        const auto cut_at = std::chrono::steady_clock::now();
        c.cut(fake);
        ASSERT_TRUE(recorder->wait_for([](const Seen& s) { return s.count(LinkEvent::gave_up) == 1; }));
        EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 6s);
        const auto seen = recorder->seen();
        EXPECT_EQ(seen.count(LinkEvent::restored), 0);
        EXPECT_EQ(seen.links.back().second.rfind(c.error, 0), 0u) << seen.links.back().second;
        EXPECT_EQ(engine->recogniser_state(), "idle");
        EXPECT_TRUE(engine->is_recording_active()) << "the owner stops the recording";
        engine->stop_recording();
        EXPECT_FALSE(engine->is_recording_active());
    }
}

// Stop in BYOK mode: CloseStream brings the final that the recogniser was holding.
TEST_F(EngineRecovery, ByokStopWaitsForTheHeldLastFinal) {
    FakeRecognizer fake(transcribing());
    auto engine = byok_engine(fake);
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(heard(fake, 1, 2.5));
    engine->stop_recording();
    const auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].close_stream);
    ASSERT_FALSE(conns[0].finals_sent.empty());
    const auto seen = recorder->seen();
    ASSERT_EQ(seen.finals.size(), conns[0].finals_sent.size()) << "every final sent reached the owner";
    EXPECT_EQ(seen.finals.back().text, conns[0].finals_sent.back());
    expect_exact_coverage(recorder->transcript.snapshot(), 2 * kSlotsPerSecond);
    EXPECT_FALSE(log.contains("error", "Receive error"));
}

}  // namespace
}  // namespace qm::test
