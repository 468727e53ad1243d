/*
 * Encodes the WebSocket frames the server sends and decodes those a client sends. Both encoders
 * share one header writer; TextFrame also remembers where the header ends, so payload() can be cut
 * from the wire bytes. On the reading side, feed() appends raw bytes and next() takes one frame
 * after another, returning control frames at once and joining data fragments until the final one.
 * A violation goes through fail(), which latches the reader so that later calls yield nothing.
 */
#include "net/websocket_frame.h"

#include "core/utf8.h"
#include "net/request_checks.h"

namespace qm::net {

namespace {

// Writes the final-frame bit and opcode, then the length in its shortest form with no mask bit. A
// payload of 300 bytes gives 126, 1, 44 after the first byte, since 300 = 1 * 256 + 44.
void append_header(std::string& out, int opcode, std::size_t length) {
    out.push_back(static_cast<char>(0x80 | opcode));
    if (length < 126) {
        out.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>((length >> 8) & 0xFF));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
        }
    }
}

}  // namespace

std::shared_ptr<const TextFrame> TextFrame::make(std::string_view payload) {
    auto frame = std::shared_ptr<TextFrame>(new TextFrame());
    // 10 bytes is the longest header: 2 plus an 8-byte length.
    frame->wire_.reserve(payload.size() + 10);
    append_header(frame->wire_, ws_opcode::text, payload.size());
    frame->header_ = frame->wire_.size();
    frame->wire_.append(payload);
    return frame;
}

std::string encode_server_frame(int opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    append_header(out, opcode, payload.size());
    out.append(payload);
    return out;
}

std::string encode_close_frame(std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return encode_server_frame(ws_opcode::close, std::string_view(payload, 2));
}

void ClientFrameReader::feed(const char* data, std::size_t size) {
    if (failed_) return;
    // next() only advances consumed_, so the erase happens once per feed, not once per frame.
    buffer_.erase(0, consumed_);  // what a previous call took; a partial frame stays
    consumed_ = 0;
    buffer_.append(data, size);
}

std::optional<ClientFrameReader::Event> ClientFrameReader::fail(std::uint16_t code) {
    failed_ = true;
    // Clearing the buffer ends the view next() holds, so its calls to fail() return at once.
    buffer_.clear();
    message_.clear();
    consumed_ = 0;
    Event event;
    event.kind = Event::Kind::failure;
    event.code = code;
    return event;
}

std::optional<ClientFrameReader::Event> ClientFrameReader::next() {
    for (;;) {
        if (failed_) return std::nullopt;
        const std::string_view b = std::string_view(buffer_).substr(consumed_);
        if (b.size() < 2) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(b[0]);
        const auto b1 = static_cast<unsigned char>(b[1]);
        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0F;
        if (b0 & 0x70) return fail(close_code::protocol_error);  // no extension was agreed
        if (!(b1 & 0x80)) return fail(close_code::protocol_error);  // a client masks every frame
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126) header = 4;
        if (length == 127) header = 10;
        // Waits for the extended length and the 4-byte mask before reading either. consumed_ is
        // untouched, so the next call parses this frame from its start again.
        if (b.size() < header + 4) return std::nullopt;
        if (length == 126) {
            length = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(b[2 + i]);
        }
        const bool control = opcode & 0x8;
        if (control) {
            if (!fin || length > 125) return fail(close_code::protocol_error);
            if (opcode != ws_opcode::close && opcode != ws_opcode::ping && opcode != ws_opcode::pong)
                return fail(close_code::protocol_error);
        } else {
            if (opcode != ws_opcode::continuation && opcode != ws_opcode::text && opcode != ws_opcode::binary)
                return fail(close_code::protocol_error);
            // A continuation needs a message in progress, and a new text or binary frame needs
            // none.
            if ((opcode == ws_opcode::continuation) != in_message_) return fail(close_code::protocol_error);
            // Checked on the header alone, so an oversized frame is refused before its payload has
            // to arrive. The first test keeps a huge length from wrapping the sum.
            if (length > max_message_ || message_.size() + length > max_message_) return fail(close_code::too_big);
        }
        if (b.size() - header - 4 < length) return std::nullopt;

        const char* mask = b.data() + header;
        const char* payload = mask + 4;
        std::string data(static_cast<std::size_t>(length), '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        consumed_ += header + 4 + static_cast<std::size_t>(length);

        Event event;
        if (control) {
            if (opcode == ws_opcode::ping || opcode == ws_opcode::pong) {
                event.kind = opcode == ws_opcode::ping ? Event::Kind::ping : Event::Kind::pong;
                event.data = std::move(data);
                return event;
            }
            event.kind = Event::Kind::close;
            // A close payload is empty or starts with a 2-byte code, so one byte is an error. When
            // it is empty, event.code keeps its default of 1000.
            if (data.size() == 1) return fail(close_code::protocol_error);
            if (data.size() >= 2) {
                event.code = static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                                        static_cast<unsigned char>(data[1]));
                if (event.code == 0 || !close_code_may_be_sent(event.code)) return fail(close_code::protocol_error);
                if (!is_valid_utf8(std::string_view(data).substr(2))) return fail(close_code::bad_payload);
            }
            failed_ = true;  // nothing is read after a close
            return event;
        }
        if (opcode != ws_opcode::continuation) {
            in_message_ = true;
            message_binary_ = opcode == ws_opcode::binary;
        }
        message_ += data;
        // in_message_ stays set, so of the data frames only a continuation is accepted next.
        if (!fin) continue;
        in_message_ = false;
        // Checked on the joined message because a character may be split between two fragments.
        if (!message_binary_ && !is_valid_utf8(message_)) return fail(close_code::bad_payload);
        event.kind = Event::Kind::message;
        event.binary = message_binary_;
        event.data = std::move(message_);
        message_.clear();
        return event;
    }
}

}  // namespace qm::net
