/*
 * Runs the engine against a fake recognizer over loopback connections, with captured audio going
 * up as binary frames and results coming back through the callbacks that EngineEvents records. The
 * usual order is attach, initialize, start_recording, then a wait, then the checks. The waits
 * matter because audio and messages arrive asynchronously, so a check made straight after a send
 * could run too early. Both modes are covered, along with reconnection, TLS and a start that fails
 * on the audio device.
 */
#include "recognition/deepgram_transcription_engine.h"

#include "engine_env.h"
#include "engine_harness.h"
#include "support/engine_log_capture.h"
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Compared as one string with the request line, so the order of the parameters is fixed as well as
// their values.
constexpr const char* kQuery =
    "model=nova-2&language=en-US&interim_results=true&punctuate=true&smart_format=true"
    "&encoding=linear16&sample_rate=16000&channels=1";

// The frames are the fed audio, from its first sample, after the conversion rule.
void expect_captured_audio(const FakeRecord& record, std::size_t min_frames) {
    // A failed ASSERT leaves just this helper and the calling test runs on. The size check also
    // protects the fixed indexes 5 and 6 below, as callers ask for at least two frames.
    ASSERT_GE(record.binary_frames.size(), min_frames);
    // 2048 bytes are 1024 mono 16-bit samples, or 64 ms at 16000 Hz.
    for (const auto& frame : record.binary_frames) ASSERT_EQ(frame.size(), 2048u);
    const auto got = samples_of(record.binary_frames);
    const auto& fed = test_audio();
    // Capture may have delivered less or more than the fed audio, so the common length is
    // compared.
    const std::size_t n = std::min(got.size(), fed.size());
    std::size_t mismatches = 0;
    // Counting gives one failure with a total instead of one per wrong sample.
    for (std::size_t i = 0; i < n; ++i) mismatches += got[i] != expected_pcm(fed[i]);
    EXPECT_EQ(mismatches, 0u);
    // Literal values near both ends of the int16 range check the conversion without relying on
    // expected_pcm.
    EXPECT_EQ(got[5], 32766);
    EXPECT_EQ(got[6], -32767);
}

// These members outlive the engine that a test body creates, so a callback during the engine's
// destruction still finds its target.
class EngineStream : public ::testing::Test {
protected:
    TempHome home;
    EngineLogCapture log;
    EngineEvents events;
};

TEST_F(EngineStream, ByokStreamsCapturedAudioAndDeliversResults) {
    FakeRecognizer fake;
    // The URL is given a trailing slash on purpose: the request line below must still have a
    // single slash before v1.
    auto config = make_config({{"remote.mode", "byok"},
                               {"remote.byok_api_key", "sk-secret-key"},
                               {"remote.deepgram_url", fake.base_url() + "/"}});
    DeepgramTranscriptionEngine engine(*config, "Ann");
    events.attach(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.start_recording());
    EXPECT_TRUE(engine.is_recording_active());
    EXPECT_EQ(engine.str(), "DeepgramTranscriptionEngine(mode=byok, recording=True)");

    // Read without a wait, so a successful start_recording must mean that the connection is
    // already made.
    const auto record = fake.record();
    EXPECT_EQ(record.request_line, std::string("GET /v1/listen?") + kQuery + " HTTP/1.1");
    EXPECT_EQ(record.headers.at("authorization"), "Token sk-secret-key");

    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.binary_frames.size() >= 16; }));
    expect_captured_audio(fake.record(), 16);

    // Sent as an interim result with outer spaces: it must arrive as a preview with the text
    // trimmed to "hello".
    fake.send_text(deepgram_results("  hello ", false));
    fake.send_text("not json at all");
    fake.send_binary("\x01\x02\x03");
    // Marked final but without alternatives, so it must produce neither a final nor an error.
    fake.send_text(R"({"type":"Results","channel":{"alternatives":[]},"is_final":true})");
    fake.send_text(deepgram_results("hello world", true));
    // Messages are handled in the order sent, so once this final is in, the four before it have
    // been dealt with and the counts below are settled.
    ASSERT_TRUE(events.wait_for([](const auto& s) { return s.finals.size() == 1; }));
    const auto seen = events.seen();
    ASSERT_EQ(seen.previews.size(), 1u);
    EXPECT_EQ(seen.previews[0].text, "hello");
    EXPECT_EQ(seen.previews[0].user_name, "Ann");
    EXPECT_EQ(seen.finals[0].text, "hello world");
    EXPECT_TRUE(seen.errors.empty());
    // One for the text that is not JSON and one for the binary message.
    EXPECT_EQ(log.count("Non-JSON message received, ignoring"), 2u);

    // The name is looked up when a result is delivered, so the change applies in the middle of a
    // recording, without a new start.
    engine.set_user_name("Bob");
    fake.send_text(deepgram_results("next", true));
    ASSERT_TRUE(events.wait_for([](const auto& s) { return s.finals.size() == 2; }));
    EXPECT_EQ(events.seen().finals[1].user_name, "Bob");

    engine.stop_recording();
    EXPECT_FALSE(engine.is_recording_active());
    // The stop asks the service for its last results; it answers and closes.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }));
    EXPECT_EQ(fake.record().text_frames.back(), R"({"type": "CloseStream"})");
    EXPECT_TRUE(log.contains("info", "Recording started"));
    EXPECT_TRUE(log.contains("info", "Recording stopped"));
    EXPECT_TRUE(log.contains("info", "WebSocket connected to Deepgram"));
    // The API key must not leak into the log, and a requested stop must not be logged as a send or
    // receive failure.
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.text.find("sk-secret-key"), std::string::npos) << r.text;
        EXPECT_FALSE(r.text.rfind("Send error", 0) == 0 || r.text.rfind("Receive error", 0) == 0) << r.text;
    }

    // A second start of the same engine opens a new connection with fresh audio.
    ASSERT_TRUE(engine.start_recording());
    // Asking for the second connection keeps frames of the first from satisfying the wait.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.connections == 2 && r.binary_frames.size() >= 4; }));
    expect_captured_audio(fake.record(), 4);
    engine.stop();
    EXPECT_FALSE(engine.is_ready());
    EXPECT_TRUE(log.contains("info", "DeepgramTranscriptionEngine shut down"));
}

// Covers managed mode: the token travels in the first text message instead of a header, and the
// proxy's own message types are mapped to the four callbacks. It then follows the two ways a
// connection ends here, one that is retried and one that is not.
TEST_F(EngineStream, ManagedHandshakeThenProxyMessages) {
    FakeRecognizerOptions options;
    options.handshake = FakeHandshake::ready;
    // The transcript without a final flag counts as a preview. The blank one is dropped although
    // it is final, so "hi there" is the first final, and its arrival shows that the whole script
    // has been handled.
    options.script = {proxy_transcript("hi", std::nullopt),
                      proxy_credits_low(59.7),
                      proxy_error("E7", "quota"),
                      proxy_error(std::nullopt, std::nullopt),
                      R"({"type":"ready"})",
                      proxy_transcript("   ", true),
                      proxy_transcript("hi there", true)};
    FakeRecognizer fake(options);
    auto config = make_config({{"remote.mode", "managed"},
                               {"remote.server_url", "http://127.0.0.1:" + std::to_string(fake.port()) + "/"},
                               {"remote.auth_token", "account-token"},
                               {"remote.language", "de-DE"}});
    DeepgramTranscriptionEngine engine(*config, "Ann");
    events.attach(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.start_recording());

    auto record = fake.record();
    EXPECT_EQ(record.request_line, "GET /ws/transcribe HTTP/1.1");
    EXPECT_EQ(record.headers.count("authorization"), 0u);
    ASSERT_FALSE(record.text_frames.empty());
    // The ordered parser keeps the keys as they were sent, so the comparison also fixes their
    // order.
    const auto auth = nlohmann::ordered_json::parse(record.text_frames[0]);
    EXPECT_EQ(auth.dump(),
              R"({"type":"auth","token":"account-token","config":{"model":"nova-2","language":"de-DE",)"
              R"("sample_rate":16000,"channels":1,"encoding":"linear16","interim_results":true}})");
    EXPECT_TRUE(log.contains("info", "Managed proxy is ready"));

    ASSERT_TRUE(events.wait_for([](const auto& s) { return s.finals.size() == 1; }));
    auto seen = events.seen();
    ASSERT_EQ(seen.previews.size(), 1u);
    EXPECT_EQ(seen.previews[0].text, "hi");
    EXPECT_EQ(seen.finals[0].text, "hi there");
    // The fraction is cut off, not rounded: 59.7 is delivered as 59, where rounding would give 60.
    EXPECT_EQ(seen.credits, std::vector<std::int64_t>{59});
    // A code is put in brackets before the message; with both absent, a fixed text stands in.
    EXPECT_EQ(seen.errors, (std::vector<std::string>{"[E7] quota", "Unknown error"}));
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.binary_frames.size() >= 4; }));
    expect_captured_audio(fake.record(), 4);
    EXPECT_EQ(fake.record().text_frames.size(), 1u);  // nothing but the auth message and audio

    // A JSON value that is not an object ends the connection with an error; the recording
    // goes on over a new connection, with the handshake again.
    fake.send_text("[1,2,3]");
    ASSERT_TRUE(events.wait_for([](const auto& s) { return s.errors.size() == 3; }));
    EXPECT_EQ(events.seen().errors[2].rfind("WebSocket error: ", 0), 0u) << events.seen().errors[2];
    // Waiting for audio, not just for a second connection, means the new handshake is complete, so
    // its one text frame can be counted.
    ASSERT_TRUE(fake.wait_for_connections([](const std::vector<FakeConnection>& c) {
        return c.size() >= 2 && c[1].audio_samples > 0;
    }));
    EXPECT_EQ(fake.connections()[1].text_frames.size(), 1u);
    EXPECT_TRUE(engine.is_recording_active());
    // Starting while already recording succeeds and must not open another connection.
    const auto connections = fake.connections().size();
    EXPECT_TRUE(engine.start_recording());
    EXPECT_EQ(fake.connections().size(), connections);

    // The end of the session cannot be retried: the proxy does not close, so after 5 s the
    // engine closes itself and stops trying.
    fake.send_text(proxy_session_end(30));
    ASSERT_TRUE(log.wait_for("info", "Session ended -- 30 seconds used"));
    // Checks every connection, so one opened by a retry would also have to be closed.
    ASSERT_TRUE(fake.wait_for_connections([](const std::vector<FakeConnection>& c) {
        return std::none_of(c.begin(), c.end(), [](const FakeConnection& x) { return x.open; });
    }));
    EXPECT_EQ(engine.recogniser_state(), "idle");
    engine.stop_recording();
    EXPECT_FALSE(engine.is_recording_active());
}

// A close by the peer during a recording counts as a loss even with the normal code 1000. It is
// logged and a new connection takes over, but the error callback stays silent, unlike after the
// malformed message in the managed test.
TEST_F(EngineStream, LostConnectionIsLoggedAndReplaced) {
    FakeRecognizer fake;
    auto config = make_config({{"remote.mode", "byok"},
                               {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", fake.base_url()}});
    DeepgramTranscriptionEngine engine(*config);
    events.attach(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.start_recording());
    // Audio must be flowing before the cut, so that a working stream is what gets replaced.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));
    fake.close_connection();
    ASSERT_TRUE(fake.wait_for_connections([](const std::vector<FakeConnection>& c) {
        return c.size() >= 2 && c[1].audio_samples > 0;
    }));
    EXPECT_TRUE(log.contains("error", "Receive error: connection closed by the peer (code 1000)"));
    EXPECT_TRUE(events.seen().errors.empty());
    EXPECT_TRUE(engine.is_recording_active());
    engine.stop_recording();
    EXPECT_TRUE(log.contains("info", "Recording stopped"));
}

// Repeats the byok exchange over TLS: a result comes down, audio goes up unchanged, and the stop
// still sends its closing message before the connection ends.
TEST_F(EngineStream, SecureConnectionToTrustedPeer) {
    FakeRecognizerOptions options;
    options.tls = true;
    options.cert_file = engine_files().trusted.cert_file;
    options.key_file = engine_files().trusted.key_file;
    options.script = {deepgram_results("secure", true)};
    FakeRecognizer fake(options);
    auto config = make_config({{"remote.mode", "byok"},
                               {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", fake.base_url()}});
    DeepgramTranscriptionEngine engine(*config);
    events.attach(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.start_recording());
    ASSERT_TRUE(events.wait_for([](const auto& s) { return s.finals.size() == 1; }));
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.binary_frames.size() >= 2; }));
    expect_captured_audio(fake.record(), 2);
    engine.stop_recording();
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }));
    EXPECT_EQ(fake.record().text_frames.back(), R"({"type": "CloseStream"})");
}

// The connection is opened before the audio device, so a device that cannot be opened leaves a
// live connection that the failed start has to close itself.
TEST_F(EngineStream, RejectedAudioDeviceFailsTheStartAndClosesTheConnection) {
    FakeRecognizer fake;
    auto config = make_config({{"remote.mode", "byok"},
                               {"remote.byok_api_key", "k"},
                               {"remote.deepgram_url", fake.base_url()}});
    DeepgramTranscriptionEngine engine(*config, "User", 57);
    events.attach(engine);
    ASSERT_TRUE(engine.initialize());
    // Capture surrounds just the start and ends before the checks, so their failure messages are
    // not swallowed.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(engine.start_recording());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string error = engine._last_error().value_or("");
    // Must hold before the substr below, which throws if the error is shorter than the prefix.
    ASSERT_EQ(error.rfind("Audio stream error: ", 0), 0u) << error;
    // The text after the prefix comes from the audio layer and can vary, so it is taken from the
    // last error and then looked for in both the console output and the log.
    const std::string reason = error.substr(std::string("Audio stream error: ").size());
    EXPECT_NE(out.find("ERROR: Failed to open audio stream: " + reason + "\n"), std::string::npos) << out;
    EXPECT_TRUE(log.contains("error", "Failed to open audio stream: " + reason));
    EXPECT_FALSE(engine.is_recording_active());
    // A device failure does not undo initialize, so the engine stays ready.
    EXPECT_TRUE(engine.is_ready());
    // Nothing has called stop here and the engine still exists, so the close can come just from
    // the failed start.
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }, 3s));
    EXPECT_TRUE(fake.record().binary_frames.empty());
}

}  // namespace
}  // namespace qm::test
