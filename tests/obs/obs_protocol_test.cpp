/*
 * Tests the obs-websocket messages without a connection: the answer to the password challenge, the
 * JSON of outgoing messages, the parsing of incoming ones and the version check. parse_message
 * returns an empty result for input it refuses, and otherwise fills the part that matches the
 * message's op.
 */
#include "obs/obs_protocol.h"

#include "obs/obs_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::obs {
namespace {

TEST(ObsProtocol, AuthenticationAnswersTheChallenge) {
    // Checked against a real obs-websocket 5.1.0 (the documentation's own example answer
    // does not belong to its example Hello).
    EXPECT_EQ(authentication_string("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                    "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsProtocol, IdentifyAndRequestMessages) {
    // Both sides are parsed, so spacing does not matter. The 65 includes 64, the intent that
    // StreamStateChanged carries in the event test below.
    EXPECT_EQ(Json::parse(identify_message(std::nullopt)),
              Json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":65}})"));
    EXPECT_EQ(Json::parse(identify_message(std::string("abc"))),
              Json::parse(R"({"op":1,"d":{"rpcVersion":1,"authentication":"abc","eventSubscriptions":65}})"));
    // In the raw string \n is a JSON escape, and parsing turns it into the line break that the C++
    // literal holds.
    EXPECT_EQ(Json::parse(request_message("SendStreamCaption", "7", Json{{"captionText", "hi\nthere"}})),
              Json::parse(R"({"op":6,"d":{"requestType":"SendStreamCaption","requestId":"7",
                              "requestData":{"captionText":"hi\nthere"}}})"));
}

TEST(ObsProtocol, ReadsHelloResponsesAndEventsAndRefusesTheRest) {
    auto hello = parse_message(R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1,
        "authentication":{"challenge":"c","salt":"s"}}})");
    ASSERT_TRUE(hello && hello->hello);
    EXPECT_EQ(hello->hello->obs_websocket_version, "5.1.0");
    EXPECT_EQ(hello->hello->challenge, "c");
    EXPECT_EQ(hello->hello->salt, "s");
    auto open = parse_message(R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})");
    ASSERT_TRUE(open && open->hello);
    // A Hello without authentication comes from a server that asks for no password.
    EXPECT_FALSE(open->hello->challenge);

    auto response = parse_message(R"({"op":7,"d":{"requestType":"SendStreamCaption","requestId":"3",
        "requestStatus":{"result":false,"code":501}}})");
    ASSERT_TRUE(response && response->response);
    EXPECT_EQ(response->response->request_id, "3");
    EXPECT_EQ(response->response->code, 501);
    EXPECT_FALSE(response->response->result);

    auto event = parse_message(R"({"op":5,"d":{"eventType":"StreamStateChanged","eventIntent":64,
        "eventData":{"outputActive":true,"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"}}})");
    ASSERT_TRUE(event && event->event);
    EXPECT_EQ(event->event->type, "StreamStateChanged");
    EXPECT_EQ(event->event->data["outputState"], "OBS_WEBSOCKET_OUTPUT_STARTED");

    // The list covers text that is not JSON, JSON of the wrong shape and 300 brackets that never
    // close. All must give an empty result; an exception would fail the test.
    for (const std::string& bad : std::vector<std::string>{"", "null", "[1]", R"({"op":"0","d":{}})", R"({"op":0})",
                                  R"({"op":0,"d":[]})", "{\"op\":0,\"d\":" + std::string(300, '[')}) {
        EXPECT_FALSE(parse_message(bad)) << bad;
    }
}

TEST(ObsProtocol, VersionFiveOrLater) {
    EXPECT_TRUE(supports_v5("5.1.0"));
    EXPECT_TRUE(supports_v5("5.0.0"));
    // The major number is compared as a number: as text, "10" would sort before "5".
    EXPECT_TRUE(supports_v5("10.2"));
    EXPECT_FALSE(supports_v5("4.9.1"));
    EXPECT_FALSE(supports_v5(""));
    EXPECT_FALSE(supports_v5("v5"));
}

}  // namespace
}  // namespace qm::obs
