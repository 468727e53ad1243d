/*
 * Talks to a loopback server in raw bytes and picks apart what comes back. RawConnection gathers
 * everything it receives in one growing buffer, filled by read_some, on which both public read
 * methods are built. The free functions work on plain strings: two build client WebSocket frames
 * to send, and two extract HTTP statuses or a close code from received bytes.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qm::test {

RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

RawConnection::~RawConnection() { ::close(fd_); }

// Gives up quietly when the peer has closed, so a test can still read the answer to a request that
// was refused halfway.
void RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Makes one poll and at most one recv. False means the deadline passed, the wait failed or the
// connection ended; closed_ is set only when recv finds an end or error.
bool RawConnection::read_some(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as passed. A negative value must not reach poll, which
    // would take it as no time limit.
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(deadline)) {
    }
    // Includes bytes that earlier read_until calls received, since the buffer is not cleared.
    return received_;
}

bool RawConnection::read_until(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches the whole buffer, as the text may be split between reads or may have arrived before
    // this call.
    while (received_.find(text) == std::string::npos) {
        if (!read_some(deadline)) return false;
    }
    return true;
}

std::vector<int> response_statuses(const std::string& raw) {
    std::vector<int> statuses;
    std::size_t at = 0;
    // Twelve characters reach to the end of the code: in "HTTP/1.1 200" it starts at offset 9.
    while (raw.compare(at, 7, "HTTP/1.") == 0 && at + 12 <= raw.size()) {
        statuses.push_back(std::stoi(raw.substr(at + 9, 3)));
        const auto head_end = raw.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        std::size_t length = 0;
        const std::string head = raw.substr(at, head_end - at);
        // A response with neither spelling counts as having no body, so the next one is expected
        // right after the blank line.
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
            if (const auto field = head.find(name); field != std::string::npos)
                length = std::stoul(head.substr(field + std::string(name).size()));
        }
        at = head_end + 4 + length;
    }
    return statuses;
}

std::string ws_client_frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    const std::size_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01, 0x2C. The
        // payload may have at most 65535 bytes.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((size >> 8) & 0xff);
        frame += static_cast<char>(size & 0xff);
    }
    // Clients must mask their frames. The server restores the payload by XOR with the same four
    // bytes, and a fixed mask makes frames repeatable.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// The code travels high byte first: 1000 becomes 0x03 0xE8.
std::string ws_close_frame(std::uint16_t code) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    return ws_client_frame(0x8, payload);
}

int ws_close_code(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return -1;
    std::size_t at = head_end + 4;
    // Server frames are unmasked; skip anything before the close frame.
    while (at + 2 <= raw.size()) {
        // The low four bits hold the opcode, and the low seven bits of the next byte the length or
        // a marker for a longer one.
        const auto opcode = static_cast<unsigned char>(raw[at]) & 0x0f;
        std::size_t size = static_cast<unsigned char>(raw[at + 1]) & 0x7f;
        std::size_t header = 2;
        if (size == 126) {
            if (at + 4 > raw.size()) return -1;
            size = (static_cast<unsigned char>(raw[at + 2]) << 8) | static_cast<unsigned char>(raw[at + 3]);
            header = 4;
        } else if (size == 127) {
            return -1;  // nothing this long is expected here
        }
        if (opcode == 0x8) {
            // A close frame may lawfully carry no code; that and a cut-off code both give -1.
            if (size < 2 || at + header + 2 > raw.size()) return -1;
            return (static_cast<unsigned char>(raw[at + header]) << 8) |
                   static_cast<unsigned char>(raw[at + header + 1]);
        }
        at += header + size;
    }
    return -1;
}

}  // namespace qm::test
