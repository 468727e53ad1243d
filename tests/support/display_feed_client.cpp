/*
 * Speaks the client side of the WebSocket protocol over a blocking TCP socket. The constructor
 * connects and upgrades; after that fill is the one place that receives, appending raw bytes to
 * buffer_, and read cuts frames off its front and joins fragments in message_. Both buffers
 * outlive a call, so a read that times out halfway through a frame or message is resumed by the
 * next one. The other waiting methods loop over read and pass it only the time left of their own
 * deadline.
 */
#include "support/display_feed_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace qm::test {

using Clock = std::chrono::steady_clock;

FeedClient::FeedClient(int port, const std::string& path, int receive_buffer, const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // The buffer size has to be set before connect, because TCP settles its window scaling during
    // the connection handshake.
    if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // The host must be a numeric IPv4 address, as no name lookup takes place.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("handshake send failed");
    }
    // One deadline covers the whole answer, however many pieces it arrives in.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) throw std::runtime_error("no handshake answer");
    }
    const std::string head = buffer_.substr(0, end);
    // Removes the header and its blank line but keeps what follows: the server may send its first
    // frame in the same packet, and read will find it here.
    buffer_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + head);
}

FeedClient::~FeedClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Waits for one batch of bytes. False means either that time ran out or that the connection ended,
// and only the second sets closed_, which is how wait_closed tells them apart.
bool FeedClient::fill(Clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a full millisecond rounds down to 0 and counts as expired, so poll never gets a
    // negative value, which would make it wait forever.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Parses what is already buffered before touching the socket, so several frames received together
// are handed out one per call without waiting.
std::optional<std::string> FeedClient::read(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Server frames are unmasked.
        if (buffer_.size() >= 2) {
            const auto b0 = static_cast<unsigned char>(buffer_[0]);
            const auto b1 = static_cast<unsigned char>(buffer_[1]);
            std::size_t header = 2;
            // The low seven bits are the length itself up to 125; 126 and 127 announce a length in
            // the next 2 or 8 bytes, which makes the header 4 or 10 bytes long.
            std::uint64_t length = b1 & 0x7f;
            if (length == 126) header = 4;
            if (length == 127) header = 10;
            if (buffer_.size() >= header) {
                if (header == 4) {
                    // The length is big-endian: bytes 0x01 and 0x2c give 256 + 44 = 300.
                    length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
                } else if (header == 10) {
                    length = 0;
                    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
                }
                // Nothing is removed until the whole frame is present, so falling through to fill
                // loses no bytes.
                if (buffer_.size() >= header + length) {
                    std::string payload = buffer_.substr(header, length);
                    buffer_.erase(0, header + length);
                    const unsigned opcode = b0 & 0x0f;
                    const bool fin = (b0 & 0x80) != 0;
                    // Text, binary and continuation frames are treated alike. Control frames take
                    // other branches and leave message_ alone, so a ping between two fragments
                    // does not disturb the message.
                    if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
                        // Messages may come in fragments; hand out whole messages only.
                        message_ += payload;
                        if (!fin) continue;
                        std::string whole;
                        whole.swap(message_);
                        return whole;
                    }
                    if (opcode == 0x8) {
                        // The first two payload bytes are the peer's status code, echoed back in
                        // the answering close frame.
                        send_frame(0x8, payload.substr(0, 2));
                        closed_ = true;
                        return std::nullopt;
                    }
                    if (opcode == 0x9) send_frame(0xA, payload);
                    continue;
                }
            }
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::vector<std::string> FeedClient::read_n(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> frames;
    while (frames.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto frame = read(left);
        if (!frame) break;
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// Consumes the frame if one does arrive. A closed connection also makes read come back empty and
// so counts as silence.
bool FeedClient::silent_for(std::chrono::milliseconds quiet) { return !read(quiet).has_value(); }

bool FeedClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        read(left);  // frames on the way are discarded; a close frame or EOF ends it
    }
    return closed_;
}

void FeedClient::send_text(const std::string& text) { send_frame(0x1, text); }
void FeedClient::send_binary(const std::string& data) { send_frame(0x2, data); }

// Sends one unfragmented frame. The payload must not exceed 65535 bytes, the most that the
// two-byte length form used here can express.
void FeedClient::send_frame(unsigned char opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        // The top bit of the length byte announces a mask, which the protocol requires on frames
        // sent by a client.
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        // High byte first: a 300-byte payload is written as 0x01, 0x2c.
        frame += static_cast<char>((payload.size() >> 8) & 0xff);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    unsigned char mask[4];
    std::random_device rd;
    for (auto& m : mask) m = static_cast<unsigned char>(rd());
    frame.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
}

}  // namespace qm::test
