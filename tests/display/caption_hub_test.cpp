/*
 * Checks the JSON text of caption messages and how the hub spreads them over its connections.
 * Finals go to the joined connections and into a bounded history, whose tail is replayed to a
 * newcomer on join; previews are sent but not stored. Recording connections stand in for sockets,
 * so each test reads back the payloads in the order they were sent.
 */
#include "display/caption_hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qm {
namespace {

// Records what it is sent; refuses frames once `accept` is false.
struct RecordingConnection : CaptionConnection {
    std::vector<std::string> frames;
    bool accept = true;
    bool send(CaptionFrame frame) override {
        // A false return is the signal on which the hub drops the connection; the refused frame is
        // not recorded.
        if (!accept) return false;
        frames.emplace_back(frame->payload());
        return true;
    }
};

CaptionFrame final_n(int n) { return encode_caption("final " + std::to_string(n), "Ann", false, std::nullopt); }

// Compares by text alone, so the tests of the hub do not depend on the other members of a message.
std::vector<std::string> texts(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(nlohmann::json::parse(f).at("text"));
    return out;
}

// Both ends are included: finals(11, 30) gives twenty texts.
std::vector<std::string> finals(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("final " + std::to_string(i));
    return out;
}

TEST(CaptionMessage, MembersInOrderAndOnlyWhenDue) {
    EXPECT_EQ(encode_caption("hi", "Ann", false, std::string("09:05:00"))->payload(),
              R"({"text":"hi","user_name":"Ann","timestamp":"09:05:00"})");
    // An empty user name is still written, while is_preview appears only when true and the
    // timestamp only when given.
    EXPECT_EQ(encode_caption("hi", "", true, std::string("09:05:00"))->payload(),
              R"({"text":"hi","user_name":"","is_preview":true,"timestamp":"09:05:00"})");
    EXPECT_EQ(encode_caption("<b>", "x", false, std::nullopt)->payload(), R"({"text":"<b>","user_name":"x"})");
    // The byte 0xff can't occur in UTF-8. It comes out as U+FFFD, the bytes ef bf bd, so the
    // payload stays valid JSON text.
    EXPECT_EQ(encode_caption("bad \xff", "", true, std::nullopt)->payload(),
              "{\"text\":\"bad \xef\xbf\xbd\",\"user_name\":\"\",\"is_preview\":true}");
}

TEST(CaptionHub, ReplaysTheLastTwentyOfAHistoryOfAHundred) {
    CaptionHub hub;
    auto early = std::make_shared<RecordingConnection>();
    hub.join(early);
    EXPECT_TRUE(early->frames.empty()) << "empty history replays nothing";
    // With 30 finals sent, the late connection gets the last twenty, 11 to 30, oldest first, while
    // the early one has received all 30 live.
    for (int i = 1; i <= 30; ++i) hub.broadcast_final(final_n(i));
    auto late = std::make_shared<RecordingConnection>();
    hub.join(late);
    EXPECT_EQ(texts(late->frames), finals(11, 30));
    EXPECT_EQ(texts(early->frames), finals(1, 30));

    // The total reaches 101, one more than the history holds, so final 1 falls out and 2 to 101
    // remain.
    for (int i = 31; i <= 101; ++i) hub.broadcast_final(final_n(i));
    std::vector<std::string> history;
    for (const auto& f : hub.history()) history.emplace_back(f->payload());
    EXPECT_EQ(texts(history), finals(2, 101));
}

TEST(CaptionHub, PreviewsReachClientsButAreNeverKept) {
    CaptionHub hub;
    auto a = std::make_shared<RecordingConnection>();
    hub.join(a);
    hub.broadcast_preview(encode_caption("pre", "", true, std::nullopt));
    EXPECT_EQ(a->frames.size(), 1u);
    EXPECT_TRUE(hub.history().empty());
    auto b = std::make_shared<RecordingConnection>();
    hub.join(b);
    EXPECT_TRUE(b->frames.empty()) << "a preview before joining is not replayed";
}

TEST(CaptionHub, RefusingConnectionIsDroppedOthersKeepReceiving) {
    CaptionHub hub;
    auto a = std::make_shared<RecordingConnection>();
    auto slow = std::make_shared<RecordingConnection>();
    auto c = std::make_shared<RecordingConnection>();
    hub.join(a);
    hub.join(slow);
    hub.join(c);
    // It refuses only after joining, so the drop happens during the next broadcast. The connection
    // that joined after it must still get that same frame.
    slow->accept = false;
    hub.broadcast_final(final_n(1));
    EXPECT_EQ(hub.connection_count(), 2u);
    hub.broadcast_final(final_n(2));
    EXPECT_EQ(texts(a->frames), finals(1, 2));
    EXPECT_EQ(texts(c->frames), finals(1, 2));
    // The broadcast has already removed this connection. Leaving again must not disturb the count,
    // which goes from 2 to 1 through the other leave alone.
    hub.leave(slow.get());  // a second removal does nothing
    hub.leave(a.get());
    EXPECT_EQ(hub.connection_count(), 1u);
}

}  // namespace
}  // namespace qm
