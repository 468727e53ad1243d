/*
 * Drives the caption sink against a fake obs-websocket server and watches it from both ends: the
 * harness records the states and the follow calls, the server records connections, requests and
 * captions. A test applies settings, waits for the state they lead to and then sends captions,
 * because a caption given while no stream is live is dropped. The harness uses short times, such
 * as retries every 100 ms. A sleep followed by an unchanged count therefore shows that something
 * did not happen, and the time limits are chosen to tell one timer from another.
 */
#include "obs/obs_sink_thread.h"

#include "obs/caption_608.h"
#include "sink_harness.h"
#include "support/fake_obs_server.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qm::obs {
namespace {

using namespace std::chrono_literals;
using qm::test::FakeObsOptions;
using qm::test::FakeObsServer;
using test::SinkHarness;
using test::settings_for;

using Strings = std::vector<std::string>;

TEST(ObsSink, IdentifiesWithThePasswordAndAsksForTheStreamAndItsDelay) {
    FakeObsServer obs({.password = "supersecretpassword"});
    SinkHarness harness;
    harness.sink().apply(settings_for(obs.url(), "supersecretpassword"));
    ASSERT_TRUE(harness.wait_state("idle"));
    EXPECT_EQ(harness.states(), (Strings{"connecting", "idle"}));
    EXPECT_EQ(obs.subprotocols(), Strings{"obswebsocket.json"});
    ASSERT_EQ(obs.identifies().size(), 1u);
    // The expected answer is a constant, which works because the server's salt and challenge are
    // the same on each run. Changing them or the password changes this string.
    EXPECT_EQ(obs.identifies()[0]["authentication"], "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
    // The subscription has to cover both the stream's state and OBS quitting, since following the
    // stream depends on the two events.
    EXPECT_EQ(obs.identifies()[0]["eventSubscriptions"], 65);
    // The delay takes two requests, one for its switch and one for its seconds.
    EXPECT_EQ(obs.requests(), (Strings{"GetProfileParameter", "GetProfileParameter", "GetStreamStatus"}));

    // Off closes the session; on again connects afresh.
    auto off = settings_for(obs.url(), "supersecretpassword");
    off.captions = false;
    harness.sink().apply(off);
    ASSERT_TRUE(harness.wait_state("off"));
    harness.sink().apply(settings_for(obs.url(), "supersecretpassword"));
    ASSERT_TRUE(harness.wait_state("idle"));
    // The server counts over its whole life, so 2 shows that a second session was opened and the
    // first not kept.
    EXPECT_EQ(obs.identified(), 2);
    EXPECT_EQ(harness.sink().state().first, "idle");
}

TEST(ObsSink, AWrongPasswordFailsOnceAndWaitsForNewSettings) {
    FakeObsServer obs({.password = "right"});
    SinkHarness harness;
    auto settings = settings_for(obs.url(), "wrong");
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("auth_failed"));
    // Retries would come every 100 ms here: none may.
    std::this_thread::sleep_for(600ms);
    // At 100 ms a try, about six more connections would have come by now.
    EXPECT_EQ(obs.connections(), 1);
    EXPECT_EQ(harness.states(), (Strings{"connecting", "auth_failed"}));
    // The password here is the word "wrong", so this also fails if the message merely uses that
    // word.
    EXPECT_EQ(harness.message_of("auth_failed").find("wrong"), std::string::npos);

    // Another setting is not a reason to try the same password again.
    settings.lines = 3;
    harness.sink().apply(settings);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(obs.connections(), 1);

    // A new password does lift auth_failed, with one further connection.
    settings.password = "right";
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("idle"));
    EXPECT_EQ(obs.connections(), 2);
}

TEST(ObsSink, UnreachableUntilTheServerAppearsThenReconnectsWhenLost) {
    // The port is chosen first and left without a server, so that the sink meets a refused
    // connection and later finds a server at the same address.
    const int port = qm::test::free_port_block(1);
    SinkHarness harness;
    harness.sink().apply(settings_for("ws://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(harness.wait_state("unreachable"));
    // The message has to name the address that was tried and point to the WebSocket server setting
    // in OBS.
    EXPECT_NE(harness.message_of("unreachable").find("ws://127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(harness.message_of("unreachable").find("WebSocket server"), std::string::npos);
    std::this_thread::sleep_for(300ms);  // retries fail silently: one report, not one per try
    EXPECT_EQ(harness.states(), (Strings{"connecting", "unreachable"}));

    {
        FakeObsServer obs({.port = static_cast<unsigned short>(port), .live = true});
        ASSERT_TRUE(harness.wait_state("live"));
        obs.drop_sessions();
        // The state was live before the loss as well, so the second identification is awaited
        // first; waiting for live alone could be met by the old session.
        ASSERT_TRUE(obs.wait([&] { return obs.identified() == 2; }));  // back after the loss
        ASSERT_TRUE(harness.wait_state("live"));
    }
    // The server was destroyed at the end of the block, and the sink reports the loss as
    // connecting before it finds the port closed.
    ASSERT_TRUE(harness.wait_state("unreachable"));
    // The first live follows unreachable directly, as a retry that succeeds does not report
    // connecting. A lost session does, which gives the two later ones.
    EXPECT_EQ(harness.states(), (Strings{"connecting", "unreachable", "live", "connecting", "live",
                                         "connecting", "unreachable"}));
}

// A password inside obs.url never reaches a state's message: the address is shown with a
// mask in its place.
TEST(ObsSink, StateMessagesShowTheAddressWithoutItsPassword) {
    const int port = qm::test::free_port_block(1);
    SinkHarness harness;
    const std::string at = "127.0.0.1:" + std::to_string(port);
    harness.sink().apply(settings_for("ws://obs:url-secret-pw@" + at));
    ASSERT_TRUE(harness.wait_state("unreachable"));
    for (const char* state : {"connecting", "unreachable"}) {
        const std::string message = harness.message_of(state);
        // The user name stays readable. The mask has eight stars for a password of thirteen
        // characters, so it does not give away the length.
        EXPECT_NE(message.find("ws://obs:********@" + at), std::string::npos) << message;
        EXPECT_EQ(message.find("url-secret-pw"), std::string::npos) << message;
    }
}

// An OBS that identifies and then answers nothing: the unanswered request ends the session
// as a lost one, retried, instead of "connecting" for ever.
TEST(ObsSink, ARequestUnansweredInTimeEndsTheSession) {
    FakeObsServer obs({.answer_requests = false});
    auto options = test::fast_options();
    // Shortened so that a session ends and is retried within the wait below.
    options.connection.request_timeout = 400ms;
    SinkHarness harness(options);
    harness.sink().apply(settings_for(obs.url()));
    // A second identification can come only after the first session was given up.
    ASSERT_TRUE(obs.wait([&] { return obs.identified() >= 2; }));
    const auto asked = obs.requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "GetStreamStatus"), asked.end());
    const auto states = harness.states();
    ASSERT_GE(states.size(), 2u);
    // Builds a list of the same length holding nothing but connecting: each lost session reports
    // it again, and idle, live or unreachable must not appear among them.
    EXPECT_EQ(states, Strings(states.size(), "connecting"));
}

TEST(ObsSink, CaptionsOnlyWhileLiveInTheRepertoireAndNothingQueued) {
    FakeObsServer obs;
    SinkHarness harness;
    harness.sink().apply(settings_for(obs.url()));
    ASSERT_TRUE(harness.wait_state("idle"));
    // Neither of these may turn up later: the first caption the server gets has to be the one sent
    // after the stream started.
    harness.sink().caption("before the stream", true);
    harness.sink().caption("a preview", false);

    obs.start_stream();
    ASSERT_TRUE(harness.wait_state("live"));
    // The accented letter is in the CEA-608 repertoire and stays. The emoji has no counterpart and
    // goes together with its extra space, the ellipsis becomes three dots and the en dash a
    // hyphen.
    harness.sink().caption("Caf\u00E9 \U0001F600 time\u2026 3\u20135", true);
    ASSERT_TRUE(obs.wait([&] { return obs.captions().size() == 1; }));
    harness.sink().caption("and a second final that is long enough to wrap", true);
    ASSERT_TRUE(obs.wait([&] { return obs.captions().size() == 2; }));
    // The joined text wraps into three rows and the last two are kept. "Café time... 3-5 and a
    // second" has 29 columns and is dropped; "final that is long enough to" has 28, and " wrap"
    // would make 33, one more than a row holds.
    EXPECT_EQ(obs.live_caption_texts(),
              (Strings{"Caf\u00E9 time... 3-5",
                       "final that is long enough to\nwrap"}));

    // A stream that ended unseen: the 501 answer says so.
    obs.end_stream_silently();
    // No event told the sink of the end, so it still sends this one. The server records it as not
    // live, and its refusal moves the sink to idle.
    harness.sink().caption("into the void", true);
    ASSERT_TRUE(harness.wait_state("idle"));
    // Now idle, the sink drops this caption, and the late stop event adds nothing, so the count
    // stays at three.
    harness.sink().caption("not sent", true);
    obs.stop_stream();
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(obs.captions().size(), 3u);
    EXPECT_FALSE(obs.captions()[2].live);
}

TEST(ObsSink, ALongFinalIsItsLastLinesWithinTheLimits) {
    FakeObsServer obs({.live = true});
    SinkHarness harness;
    for (int lines : {1, 4}) {
        auto settings = settings_for(obs.url());
        settings.lines = lines;
        harness.sink().apply(settings);
        ASSERT_TRUE(harness.wait_state("live"));
        std::string text;
        // Gives 27 words, wörd0 to wörd26, in 206 bytes and about 178 columns, more than four rows
        // of 32 can show. The ö takes two bytes but one column, so bytes and columns are limited
        // separately.
        for (int i = 0; text.size() < 200; ++i) text += "w\u00F6rd" + std::to_string(i) + " ";
        // Both rounds use one server, so a new caption is recognised by a count above this one.
        const auto before = obs.captions().size();
        harness.sink().caption(text, true);
        ASSERT_TRUE(obs.wait([&] { return obs.captions().size() > before; }));
        const std::string sent = obs.captions().back().text;
        EXPECT_LE(sent.size(), kCaptionBytes);
        const auto rows = std::count(sent.begin(), sent.end(), '\n') + 1;
        EXPECT_LE(rows, lines);
        // With four lines allowed three are accepted, since the byte limit can cost a row before
        // the line limit does.
        EXPECT_GE(rows, lines == 1 ? 1 : 3);
        EXPECT_TRUE(sent.ends_with("\n" + wrap_lines(to_608(text)).back()) || lines == 1);
        // The end of the text is what must survive; rows are dropped from the front.
        EXPECT_TRUE(sent.ends_with(wrap_lines(to_608(text)).back()));
        // Empties the screen, so the second round does not run on from the text of the first.
        harness.sink().recording_stopped();
        ASSERT_TRUE(obs.wait([&] { return obs.captions().back().text.empty(); }));
    }
}

TEST(ObsSink, PreviewsAtMostOnceASecondAndOnlyWhenChanged) {
    FakeObsServer obs({.live = true});
    SinkHarness harness;  // the interval is 300 ms here
    auto settings = settings_for(obs.url());
    // No settings were applied yet, so this caption has nowhere to go and must not be kept for
    // later.
    harness.sink().caption("ignored", false);
    settings.send_previews = false;
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("live"));
    harness.sink().caption("a preview nobody asked for", false);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(obs.captions().empty());

    settings.send_previews = true;
    harness.sink().apply(settings);
    std::string words;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 24; ++i) {  // 1.2 s of previews, a new word every 50 ms
        words += (i ? " w" : "w") + std::to_string(i);
        harness.sink().caption(words, false);
        harness.sink().caption(words, false);  // unchanged: nothing new to send
        std::this_thread::sleep_for(50ms);
    }
    // The last preview may be held back until the interval has passed, but it must not be lost.
    ASSERT_TRUE(obs.wait([&] {
        return !obs.captions().empty() && obs.captions().back().text.ends_with("w23");
    }));
    const auto sent = obs.captions();
    // One at once, then one every 300 ms at most: about 5 in 1.2 s, where 24 previews came.
    // Counted against the time the previews really took, which a busy machine stretches.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(sent.size(), 3u);
    // Dividing two durations gives a whole number: 1.25 s / 300 ms is 4, so six captions are
    // allowed, one sent at once and one for an interval already begun.
    EXPECT_LE(sent.size(), 2u + static_cast<std::size_t>(took / 300ms));
    // A fixed limit as well, since the one above grows with the time taken: fewer than half of the
    // 24 previews may be sent.
    EXPECT_LT(sent.size(), 12u);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i].text, sent[i - 1].text);

    // A final goes at once and replaces the preview.
    const auto final_at = std::chrono::steady_clock::now();
    harness.sink().caption("done.", true);
    ASSERT_TRUE(obs.wait([&] { return obs.captions().back().text == "done."; }));
    // 250 ms is less than the 300 ms between previews, so a final that waited for its turn would
    // fail here.
    EXPECT_LT(obs.captions().back().at - final_at, 250ms);
}

TEST(ObsSink, ClearsAfterSilenceAndWhenTheRecordingStops) {
    FakeObsServer obs({.live = true});
    SinkHarness harness;
    auto settings = settings_for(obs.url());
    // In seconds, so the screen is cleared 400 ms after the last caption.
    settings.clear_after = 0.4;
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("live"));
    harness.sink().caption("first", true);
    std::this_thread::sleep_for(200ms);
    harness.sink().caption("second", true);  // restarts the silence
    ASSERT_TRUE(obs.wait([&] { return obs.captions().size() == 3; }, 2s));
    const auto sent = obs.captions();
    EXPECT_EQ(sent[0].text, "first");
    EXPECT_EQ(sent[1].text, "first second");
    EXPECT_EQ(sent[2].text, "");
    // Had the silence been counted from "first", the clear would come about 200 ms after "second".
    // The 20 ms below 400 allow for the two times being taken at the server.
    EXPECT_GE(sent[2].at - sent[1].at, 380ms);

    // After a clear the screen starts afresh; the end of a recording clears at once.
    harness.sink().caption("third", true);
    // Called right after the caption: "third" must still reach the server before the empty text
    // does.
    harness.sink().recording_stopped();
    ASSERT_TRUE(obs.wait([&] { return obs.captions().size() == 5; }));
    EXPECT_EQ(obs.captions()[3].text, "third");
    EXPECT_EQ(obs.captions()[4].text, "");
    // Less than the 400 ms of silence, so this clear came from the end of the recording and not
    // from the timer.
    EXPECT_LT(obs.captions()[4].at - obs.captions()[3].at, 300ms);
    std::this_thread::sleep_for(600ms);  // nothing more: the screen is already empty
    EXPECT_EQ(obs.captions().size(), 5u);
}

TEST(ObsSink, WaitsTheStreamDelay) {
    // Both values are text, as OBS hands out profile parameters as strings.
    FakeObsServer obs({.live = true, .delay_enable = "true", .delay_sec = "1"});
    SinkHarness harness;
    harness.sink().apply(settings_for(obs.url()));
    ASSERT_TRUE(harness.wait_state("live"));
    std::this_thread::sleep_for(100ms);  // the delay's answers come right after the status
    const auto sent_at = std::chrono::steady_clock::now();
    harness.sink().caption("delayed", true);
    ASSERT_TRUE(obs.wait([&] { return !obs.captions().empty(); }, 3s));
    // One second less 50 ms of tolerance.
    EXPECT_GE(obs.captions()[0].at - sent_at, 950ms);
    EXPECT_EQ(obs.captions()[0].text, "delayed");

    // A delay switched off is read again when the stream starts.
    obs.set_delay("false", "1");
    // The stream has to stop and start, because the new value is read at the start. The seconds
    // still say 1, so a prompt caption shows that the switch is obeyed.
    obs.stop_stream();
    ASSERT_TRUE(harness.wait_state("idle"));
    obs.start_stream();
    ASSERT_TRUE(harness.wait_state("live"));
    std::this_thread::sleep_for(100ms);
    const auto again = std::chrono::steady_clock::now();
    harness.sink().caption("prompt", true);
    ASSERT_TRUE(obs.wait([&] { return obs.captions().size() == 2; }));
    EXPECT_LT(obs.captions()[1].at - again, 500ms);
}

// A stream delay beyond an hour is a bad answer, taken as none; a clear wait beyond the
// clock's range neither overflows into "at once" nor holds the sink.
TEST(ObsSink, ADelayBeyondAnHourAndAHugeClearWaitAreBounded) {
    // 86400 seconds is a whole day; if it were taken as it stands, the caption below would not
    // arrive within the wait.
    FakeObsServer obs({.live = true, .delay_enable = "true", .delay_sec = "86400"});
    SinkHarness harness;
    auto settings = settings_for(obs.url());
    // Far more seconds than a clock's integer count can hold, so it has to be bounded before it is
    // turned into a duration.
    settings.clear_after = 1e300;
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("live"));
    std::this_thread::sleep_for(100ms);  // the delay's answers come right after the status
    const auto sent_at = std::chrono::steady_clock::now();
    harness.sink().caption("prompt", true);
    ASSERT_TRUE(obs.wait([&] { return !obs.captions().empty(); }, 2s));
    EXPECT_LT(obs.captions()[0].at - sent_at, 500ms);
    EXPECT_EQ(obs.captions()[0].text, "prompt");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(obs.captions().size(), 1u) << "the screen was cleared at once";
}

TEST(ObsSink, KickedStaysOffUntilASettingChanges) {
    FakeObsServer obs;
    SinkHarness harness;
    auto settings = settings_for(obs.url());
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("idle"));
    // A close with 4011 ends in kicked and no retry, unlike drop_sessions, after which the sink
    // connects again.
    obs.close_sessions(4011);
    ASSERT_TRUE(harness.wait_state("kicked"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(obs.connections(), 1);
    harness.sink().apply(settings);  // the same settings again change nothing
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(obs.connections(), 1);
    // Here a change of lines is enough to connect again, whereas after auth_failed the same change
    // is not.
    settings.lines = 3;
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("idle"));
    EXPECT_EQ(obs.connections(), 2);
}

TEST(ObsSink, UnsupportedServers) {
    // send_caption marks the server whose lack shows at the first caption: it identifies normally
    // and reaches live before the sink can learn of it.
    struct Case {
        const char* what;
        FakeObsOptions options;
        bool send_caption;
    };
    const std::vector<Case> cases = {
        {"silent, as obs-websocket 4.x", {.hello = false}, false},
        {"a Hello older than 5.0.0", {.version = "4.9.1"}, false},
        {"rpcVersion refused with 4010", {.close_on_identify = 4010}, false},
        {"SendStreamCaption unknown", {.live = true, .captions_supported = false}, true},
    };
    for (const auto& c : cases) {
        FakeObsServer obs(c.options);
        SinkHarness harness;
        harness.sink().apply(settings_for(obs.url()));
        if (c.send_caption) {
            ASSERT_TRUE(harness.wait_state("live")) << c.what;
            harness.sink().caption("hello", true);
        }
        EXPECT_TRUE(harness.wait_state("unsupported")) << c.what;
        // Time for about three retries, none of which may come: unsupported is final for these
        // settings.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(obs.connections(), 1) << c.what;
        EXPECT_EQ(harness.states().back(), "unsupported") << c.what;
    }
}

TEST(ObsSink, FollowsTheStreamItsStopAndOBSQuitting) {
    FakeObsServer obs;
    SinkHarness harness;
    auto settings = settings_for(obs.url());
    settings.follow_stream = true;
    harness.sink().apply(settings);
    ASSERT_TRUE(harness.wait_state("idle"));
    obs.start_stream();
    // Each step is awaited before the next, so every start and stop is seen on its own.
    ASSERT_TRUE(harness.wait_follows(1));
    obs.stop_stream();
    ASSERT_TRUE(harness.wait_follows(2));
    obs.start_stream();
    ASSERT_TRUE(harness.wait_follows(3));
    // OBS quits with the stream still live and sends no separate stop; the exit alone has to count
    // as one.
    obs.exit();
    ASSERT_TRUE(harness.wait_follows(4));
    // Leaves time for a surplus fifth call, which the exact list would show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(harness.follows(), (Strings{"start", "stop", "start", "stop"}));
}

TEST(ObsSink, AStreamLostWithTheConnectionStopsOnlyWhenNotFoundLiveAgain) {
    // One fixed port lets a server disappear and another take its place at the address the sink
    // keeps trying.
    const int port = qm::test::free_port_block(1);
    const auto url = "ws://127.0.0.1:" + std::to_string(port);
    auto settings = settings_for(url);
    settings.follow_stream = true;
    SinkHarness harness;  // grace 600 ms, retries every 100 ms
    {
        FakeObsServer obs({.port = static_cast<unsigned short>(port), .live = true});
        harness.sink().apply(settings);
        ASSERT_TRUE(harness.wait_follows(1));
        obs.drop_sessions();
        // Back and still live within the grace: transcription goes on.
        ASSERT_TRUE(obs.wait([&] { return obs.identified() == 2; }));
        ASSERT_TRUE(harness.wait_state("live"));
    }
    // OBS gone for good (killed: no stop, no exit): stopped once the grace has passed.
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness.wait_follows(3));
    // The clock was read after the server was destroyed, so the 600 ms of grace may have begun a
    // little earlier; 550 allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - lost, 550ms);
    // Finding the stream live again calls start a second time, with no stop between, so whoever
    // receives these must accept a repeated start.
    EXPECT_EQ(harness.follows(), (Strings{"start", "start", "stop"}));

    // Found again but not live: stopped at once, not after the grace.
    {
        FakeObsServer obs({.port = static_cast<unsigned short>(port), .live = true});
        ASSERT_TRUE(harness.wait_follows(4));
        // The sink is not told of the end, so it learns of it from the stream status it asks for
        // after reconnecting.
        obs.end_stream_silently();
        const auto dropped = std::chrono::steady_clock::now();
        obs.drop_sessions();
        ASSERT_TRUE(harness.wait_follows(5, 2s));
        EXPECT_EQ(harness.follows().back(), "stop");
        // Below the 600 ms of grace but above the 100 ms to the next retry, so a stop that waited
        // for the grace to pass would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - dropped, 500ms);
    }
}

}  // namespace
}  // namespace qm::obs
