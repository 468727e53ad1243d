/*
 * Tests WebSocket framing in both directions: the bytes TextFrame and encode_close_frame produce,
 * and the events ClientFrameReader makes of client bytes. client_frame builds the input, broken
 * frames included, and read_all feeds it in chosen pieces and collects the events. The reader
 * keeps its state between feeds, so a case needs a reader of its own.
 */
#include "net/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::net {
namespace {

using Kind = ClientFrameReader::Event::Kind;

// A client frame: masked with a fixed key, as a browser sends it.
std::string client_frame(int opcode, const std::string& payload, bool fin = true, int rsv = 0) {
    std::string out;
    // The first byte holds the final flag, the reserved bits and the opcode: a whole text message
    // gives 0x80 | 0 | 1 = 0x81.
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
    const std::size_t n = payload.size();
    // The length takes the shortest of three forms, high byte first: 125 fits the first length
    // byte, 126 becomes 126, 0x00, 0x7E, and 70000 becomes 127 and eight bytes. The 0x80 marks the
    // frame as masked.
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// Step 0 feeds everything at once. The reader is drained after every feed, since one piece can
// complete several events or none.
std::vector<ClientFrameReader::Event> read_all(ClientFrameReader& reader, const std::string& bytes,
                                               std::size_t step = 0) {
    std::vector<ClientFrameReader::Event> events;
    if (step == 0) step = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        reader.feed(bytes.data() + at, std::min(step, bytes.size() - at));
        while (auto event = reader.next()) events.push_back(std::move(*event));
    }
    return events;
}

TEST(TextFrame, HeaderForEachLengthClassAndThePayloadAfterIt) {
    struct Case {
        std::size_t length;
        std::string header;
    };
    // The lengths sit on both sides of the borders between the forms. Headers with zero bytes are
    // built with an explicit size, because a plain literal would end at the first zero.
    const std::vector<Case> cases{
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        const std::string payload(c.length, 'x');
        const auto frame = TextFrame::make(payload);
        EXPECT_EQ(frame->wire().substr(0, c.header.size()), c.header) << c.length;
        EXPECT_EQ(frame->wire().size(), c.header.size() + c.length);
        EXPECT_EQ(frame->payload(), payload);
    }
    // Code 1000 is 0x03E8, sent high byte first as a two-byte payload.
    EXPECT_EQ(encode_close_frame(1000), std::string("\x88\x02\x03\xe8", 4));
}

TEST(ClientFrameReader, MessagesWholeFragmentedAndSplitAcrossReads) {
    const std::string big(70000, 'b');
    // Seven frames give six events: "he" and "llo" join into "hello", which is reported after the
    // ping that came between them.
    const std::string bytes = client_frame(ws_opcode::text, "ping") + client_frame(ws_opcode::text, "he", false) +
                              client_frame(ws_opcode::ping, "p") +  // control frames may come between fragments
                              client_frame(ws_opcode::continuation, "llo", true) +
                              client_frame(ws_opcode::binary, big) + client_frame(ws_opcode::pong, "") +
                              client_frame(ws_opcode::close, std::string("\x03\xe9", 2) + "bye");
    // One byte at a time cuts headers, lengths and masks at every point; the events must not
    // depend on the step.
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        ClientFrameReader reader(1 << 20);
        const auto events = read_all(reader, bytes, step);
        ASSERT_EQ(events.size(), 6u) << "step " << step;
        EXPECT_EQ(events[0].kind, Kind::message);
        EXPECT_EQ(events[0].data, "ping");
        EXPECT_FALSE(events[0].binary);
        EXPECT_EQ(events[1].kind, Kind::ping);
        EXPECT_EQ(events[1].data, "p");
        EXPECT_EQ(events[2].data, "hello");
        EXPECT_TRUE(events[3].binary);
        EXPECT_EQ(events[3].data, big);
        EXPECT_EQ(events[4].kind, Kind::pong);
        EXPECT_EQ(events[5].kind, Kind::close);
        EXPECT_EQ(events[5].code, 1001);
    }
}

TEST(ClientFrameReader, ProtocolFaultsEndTheReadingWithTheirCloseCode) {
    std::string unmasked = client_frame(ws_opcode::text, "x");
    unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
    // Taking out the key leaves 'x' ^ 0x12 = 'j', still valid text, so the missing mask is the
    // fault left to find.
    unmasked.erase(2, 4);
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t code;
    };
    // The close code 0x03ED is 1005. The two fragments of 60 bytes are each under the limit of
    // 100, but their message of 120 is not.
    const std::vector<Case> cases{
        {"unmasked", unmasked, close_code::protocol_error},
        {"reserved bit", client_frame(ws_opcode::text, "x", true, 0x40), close_code::protocol_error},
        {"unknown opcode", client_frame(0x3, "x"), close_code::protocol_error},
        {"continuation first", client_frame(ws_opcode::continuation, "x"), close_code::protocol_error},
        {"new message inside one",
         client_frame(ws_opcode::text, "a", false) + client_frame(ws_opcode::text, "b"), close_code::protocol_error},
        {"fragmented ping", client_frame(ws_opcode::ping, "x", false), close_code::protocol_error},
        {"long ping", client_frame(ws_opcode::ping, std::string(126, 'x')), close_code::protocol_error},
        {"close with one byte", client_frame(ws_opcode::close, "x"), close_code::protocol_error},
        {"close code never sent", client_frame(ws_opcode::close, std::string("\x03\xed", 2)),
         close_code::protocol_error},
        {"text not UTF-8", client_frame(ws_opcode::text, "a\xc3"), close_code::bad_payload},
        {"surrogate in text", client_frame(ws_opcode::text, "\xed\xa0\x80"), close_code::bad_payload},
        {"over the limit in fragments",
         client_frame(ws_opcode::binary, std::string(60, 'x'), false) +
             client_frame(ws_opcode::continuation, std::string(60, 'x')),
         close_code::too_big},
    };
    for (const auto& c : cases) {
        ClientFrameReader reader(100);
        // A valid message follows the faulty bytes; a single event proves that it is not read
        // after the failure.
        const auto events = read_all(reader, c.bytes + client_frame(ws_opcode::text, "after"));
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].kind, Kind::failure) << c.what;
        EXPECT_EQ(events[0].code, c.code) << c.what;
    }
    ClientFrameReader reader(100);
    const auto events = read_all(reader, client_frame(ws_opcode::text, "caf\xc3\xa9 \xf0\x9f\x98\x80"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::message) << "valid UTF-8 of two and four bytes";
}

}  // namespace
}  // namespace qm::net
