#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// How the fake answers the first text frame of a connection (the managed proxy's auth).
enum class FakeHandshake {
    none,     // a recogniser: no handshake, the script starts at once
    ready,    // {"type":"ready"}
    refuse,   // {"type":"error","message":<handshake_reply>}
    silent,   // never answers
    raw,      // sends <handshake_reply> as it is
};

struct FakeRecognizerOptions {
    bool tls = false;
    std::string cert_file;  // PEM, for tls
    std::string key_file;
    FakeHandshake handshake = FakeHandshake::none;
    std::string handshake_reply;
    // Text messages sent once the connection is ready (after a successful handshake).
    std::vector<std::string> script;

    // Transcribes the audio it receives (see transcribed_audio()): one final per second of
    // audio, Deepgram "Results" with `start` and `duration` in connection time, or with a
    // handshake the proxy's "transcript" messages (with `start`/`duration` when
    // `proxy_timings`). A final is held until the next second's audio, a silence, a break
    // in the positions or CloseStream arrives. CloseStream (always) ends with a Metadata
    // message and a normal close.
    bool transcribe = false;
    bool proxy_timings = false;
    // Answers an upgrade with HTTP 429 while another connection is open.
    bool refuse_concurrent = false;
    // Keeps the texts of the finals and previews each connection sent. Off for a soak, where
    // hours of them would grow the process it measures.
    bool record_sent = true;
};

// The fake's transcription names positions that the audio itself carries: build the audio
// with transcribed_audio(), and each final's text is "audio A-B", the first and last slot
// (8 ms, 128 samples) of the recording that it covers.
constexpr int kSlotSamples = 128;
constexpr int kSlotsPerSecond = 125;
// Samples of `seconds` of such audio, from the recording's start.
std::vector<std::int16_t> transcribed_audio(int seconds);
// The slots named by a final of the fake ("audio 125-249" gives {125, 249}); {-1, -1} if none.
std::pair<int, int> slots_of(const std::string& text);

// One connection that the fake accepted, by number from 1.
struct FakeConnection {
    int id = 0;
    std::string target;  // path and query of its opening request
    bool open = true;
    std::size_t audio_samples = 0;
    std::vector<std::string> text_frames;
    std::vector<std::string> finals_sent;    // texts of the finals it sent
    std::vector<std::string> previews_sent;  // texts of the previews it sent
    bool close_stream = false;               // CloseStream received
    std::optional<int> close_code;           // the client's close code, when it sent one
};

// What the fake saw on its latest connection.
struct FakeRecord {
    int connections = 0;
    std::string request_line;
    std::map<std::string, std::string> headers;  // names in lower case
    std::vector<std::string> text_frames;
    std::vector<std::string> binary_frames;
    std::size_t binary_bytes = 0;
    bool closed = false;                 // the connection has ended
    std::optional<int> close_code;       // the client's close code, when it sent one
};

// A recogniser or managed proxy on an ephemeral loopback port, served by its own thread:
// records the opening request and every frame, plays a script, and sends on demand.
class FakeRecognizer {
public:
    explicit FakeRecognizer(FakeRecognizerOptions options = {});
    ~FakeRecognizer();  // stops the loop and joins its thread
    FakeRecognizer(const FakeRecognizer&) = delete;
    FakeRecognizer& operator=(const FakeRecognizer&) = delete;

    unsigned short port() const;
    // "ws://127.0.0.1:<port>" or "wss://localhost:<port>".
    std::string base_url() const;

    // To the latest connection, or to connection `id`.
    void send_text(std::string text, std::optional<int> id = {});
    void send_binary(std::string data);
    void close_connection(std::optional<int> id = {}, int code = 1000);  // a close from the server
    void stall(std::optional<int> id = {});  // reads no further frame: pings go unanswered
    void drop_connection(std::optional<int> id = {});  // resets TCP without a close frame
    void mute(bool muted, std::optional<int> id = {});  // reads on, sends nothing (no results)
    // The next `count` upgrades are answered with HTTP `status` instead of accepted.
    void refuse_upgrades(int status, int count);
    // Later upgrades are answered only after `delay` (zero: at once).
    void hold_upgrades(std::chrono::milliseconds delay);
    // Connection `id` (counted as connections() counts them) ends abruptly once it has sent
    // `finals` finals with words, or at its first audio when `finals` is 0: the fake stops
    // sending and reading and shuts its side down without a close frame.
    void cut_after_finals(int id, int finals);
    // How later connections answer the managed handshake.
    void set_handshake(FakeHandshake handshake, std::string reply = {});

    std::vector<FakeConnection> connections() const;
    // Waits until `done(connections())` holds; false at the deadline.
    bool wait_for_connections(const std::function<bool(const std::vector<FakeConnection>&)>& done,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until connection `id` (1 = the first) has received `seconds` of audio.
    bool wait_for_audio(int id, double seconds,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Ids of the connections open now.
    std::vector<int> open_connections() const;

    FakeRecord record() const;
    // Waits until `done(record())` holds; false at the deadline.
    bool wait_for(const std::function<bool(const FakeRecord&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Called on the fake's thread as each outgoing text frame starts on its way.
    void set_on_send(std::function<void(const std::string& payload)> on_send);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Messages of the managed proxy.
std::string proxy_transcript(const std::string& text, std::optional<bool> is_final);
std::string proxy_credits_low(double seconds_remaining);
std::string proxy_error(std::optional<std::string> code, std::optional<std::string> message);
std::string proxy_session_end(double seconds_used);
// A Deepgram "Results" message.
std::string deepgram_results(const std::string& transcript, bool is_final);

}  // namespace qm::test
