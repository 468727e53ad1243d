#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

// A plain TCP connection to 127.0.0.1 for sending bytes exactly as written (malformed
// requests, hand-made WebSocket frames). Every read has a deadline.
class RawConnection {
public:
    explicit RawConnection(int port);  // throws when the connection is refused
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    // Everything until the server closes the connection or the deadline passes.
    std::string read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the received bytes hold `text` (true) or the deadline passes or the
    // connection ends (false). The bytes so far are in received().
    bool read_until(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

// The status code of every response in `raw` (pipelined answers included), in order.
std::vector<int> response_statuses(const std::string& raw);

// A masked client WebSocket frame (FIN set).
std::string ws_client_frame(std::uint8_t opcode, const std::string& payload);
// A client close frame with this code (and no reason).
std::string ws_close_frame(std::uint16_t code);
// The code of the first close frame the server sent in `raw` (after the handshake answer),
// or -1 when there is none.
int ws_close_code(const std::string& raw);

}  // namespace qm::test
