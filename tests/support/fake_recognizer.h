#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

    // To the latest connection.
    void send_text(std::string text);
    void send_binary(std::string data);
    void close_connection();  // a normal close from the server's side
    void stall();             // reads no further frame after the one awaited: pings go unanswered
    void drop_connection();   // resets the TCP connection without a close frame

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
