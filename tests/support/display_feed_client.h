#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// A minimal blocking WebSocket client for the caption feed, on a plain socket: it can stop
// reading (a slow browser), shrink its receive buffer, and wait for frames with a deadline.
class FeedClient {
public:
    // Connects and completes the handshake; throws std::runtime_error on failure.
    // `receive_buffer` > 0 sets SO_RCVBUF before connecting.
    FeedClient(int port, const std::string& path = "/ws", int receive_buffer = 0,
               const std::string& host = "127.0.0.1");
    ~FeedClient();
    FeedClient(const FeedClient&) = delete;
    FeedClient& operator=(const FeedClient&) = delete;

    // The next text frame, or nullopt when none arrives before the deadline or the peer
    // closed. Control frames are handled (ping answered) and skipped.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads frames until `count` arrived or the deadline passed.
    std::vector<std::string> read_n(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when no frame arrives within `quiet`.
    bool silent_for(std::chrono::milliseconds quiet);
    // True when the peer has closed (or broken) the connection within the deadline,
    // discarding frames on the way.
    bool wait_closed(std::chrono::milliseconds timeout);

    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    void send_frame(unsigned char opcode, const std::string& payload);

    int fd_ = -1;
    std::string buffer_;
    std::string message_;  // fragments of the message being received
    bool closed_ = false;
};

}  // namespace qm::test
