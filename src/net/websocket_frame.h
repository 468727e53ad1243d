#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

// A text message framed once as the server sends it (one unmasked, final frame: header and
// payload in one buffer), so a broadcast writes the same bytes to every connection.
class TextFrame {
public:
    static std::shared_ptr<const TextFrame> make(std::string_view payload);

    std::string_view payload() const { return std::string_view(wire_).substr(header_); }
    // The whole frame as it goes on the wire.
    std::string_view wire() const { return wire_; }

private:
    TextFrame() = default;
    std::string wire_;
    std::size_t header_ = 0;
};

using SharedTextFrame = std::shared_ptr<const TextFrame>;

namespace ws_opcode {
constexpr int continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
}

// A server frame with the given opcode and payload (control payloads up to 125 bytes).
std::string encode_server_frame(int opcode, std::string_view payload);
// A close frame with a status code (and no reason).
std::string encode_close_frame(std::uint16_t code);

// Close codes of the protocol that this server sends.
namespace close_code {
constexpr std::uint16_t normal = 1000, protocol_error = 1002, bad_payload = 1007, too_big = 1009;
}

// Parses what a client sends: masked frames, messages in fragments, control frames between
// fragments. Feed bytes as they arrive, then take events until none is left.
class ClientFrameReader {
public:
    struct Event {
        enum class Kind { message, ping, pong, close, failure };
        Kind kind = Kind::message;
        bool binary = false;   // message: a binary message
        std::string data;      // message, ping and pong: the payload
        std::uint16_t code = close_code::normal;  // close: the peer's code; failure: the code to close with
    };

    explicit ClientFrameReader(std::size_t max_message) : max_message_(max_message) {}

    void feed(const char* data, std::size_t size);
    // The next event, or nothing until more bytes are fed. After a failure, nothing more.
    std::optional<Event> next();

private:
    std::optional<Event> fail(std::uint16_t code);

    const std::size_t max_message_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::string message_;          // fragments of the message in progress
    bool in_message_ = false;
    bool message_binary_ = false;
    bool failed_ = false;
};

}  // namespace qm::net
