#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

struct FakeObsOptions {
    unsigned short port = 0;       // 0: an ephemeral port
    std::string password;          // set: Hello carries a challenge and Identify must answer it
    std::string version = "5.1.0";  // obsWebSocketVersion of the Hello
    bool hello = true;             // false: accepts and stays silent, as obs-websocket 4.x does
    bool live = false;             // the stream at the start
    std::string delay_enable = "false";  // profile Output.DelayEnable, as OBS answers it
    std::string delay_sec = "20";        // profile Output.DelaySec
    bool captions_supported = true;      // false: SendStreamCaption is an unknown request
    int close_on_identify = 0;     // a close code answered to Identify instead of Identified
    bool answer_requests = true;   // false: requests are recorded and never answered
};

// A caption that reached the fake: every captionText, sent live or not.
struct FakeObsCaption {
    int connection = 0;
    std::string text;
    bool live = false;
    std::chrono::steady_clock::time_point at;
};

// An obs-websocket 5 server on loopback, served by its own thread, following the protocol's
// documentation and what OBS 29 answers: Hello (with authentication when a password is set),
// Identify checked (4009 for a wrong answer, 4010 for another rpcVersion), GetStreamStatus,
// GetProfileParameter, SendStreamCaption (501 while not live), StreamStateChanged and
// ExitStarted driven by the test.
class FakeObsServer {
public:
    explicit FakeObsServer(FakeObsOptions options = {});
    ~FakeObsServer();  // closes everything and joins its thread
    FakeObsServer(const FakeObsServer&) = delete;
    FakeObsServer& operator=(const FakeObsServer&) = delete;

    unsigned short port() const;
    std::string url() const;  // "ws://127.0.0.1:<port>"

    // StreamStateChanged STARTING then STARTED, or STOPPING then STOPPED, to every identified
    // session (the state holds for later sessions too).
    void start_stream();
    void stop_stream();
    // STARTED and STOPPED pairs to every identified session as fast as they are read, for
    // `duration`, then a last STARTED; returns at once (floods_done() counts the ended ones).
    void flood_stream(std::chrono::milliseconds duration);
    int floods_done() const;
    // The stream ends without an event: only a caption's 501 answer tells.
    void end_stream_silently();
    // ExitStarted, then the sessions end (OBS quitting).
    void exit();
    // Closes every session with this code.
    void close_sessions(int code);
    // Ends every session's TCP connection without a close frame (OBS killed).
    void drop_sessions();
    void set_delay(std::string enable, std::string seconds);

    int connections() const;  // accepted WebSocket upgrades
    int identified() const;   // sessions that got Identified
    std::vector<std::string> subprotocols() const;  // Sec-WebSocket-Protocol of each upgrade
    std::vector<nlohmann::json> identifies() const;  // the `d` of each Identify
    std::vector<std::string> requests() const;      // every requestType, in order
    std::vector<FakeObsCaption> captions() const;
    std::vector<std::string> live_caption_texts() const;

    // Waits until `done()` holds, checking whenever the fake's record changes; false at the
    // deadline.
    bool wait(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
