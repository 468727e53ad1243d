#include "recognition/recognition_message_handler.h"

#include "support/engine_log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

using json = nlohmann::ordered_json;

struct Collected {
    std::vector<TranscriptionResult> previews, finals;
    std::vector<std::string> errors;
    std::vector<std::int64_t> credits;
};

RecognitionMessageHandler make_handler(bool managed, Collected& got, std::string user = "Ann") {
    EngineCallbacks callbacks{
        [&got](const TranscriptionResult& r) { got.previews.push_back(r); },
        [&got](const TranscriptionResult& r) { got.finals.push_back(r); },
        [&got](const std::string& e) { got.errors.push_back(e); },
        [&got](std::int64_t s) { got.credits.push_back(s); },
    };
    return RecognitionMessageHandler(managed, callbacks, [user] { return user; });
}

TEST(ManagedMessages, TranscriptsBecomeResults) {
    Collected got;
    const auto handler = make_handler(true, got);
    handler.handle(json::parse(R"({"type":"transcript","text":"  hello  ","is_final":true})"));
    handler.handle(json::parse(R"({"type":"transcript","text":"hel"})"));  // no is_final: preview
    handler.handle(json::parse(R"({"type":"transcript","text":"   ","is_final":true})"));  // blank
    handler.handle(json::parse(R"({"type":"transcript","is_final":false})"));
    ASSERT_EQ(got.finals.size(), 1u);
    EXPECT_EQ(got.finals[0].text, "hello");
    EXPECT_TRUE(got.finals[0].is_final);
    EXPECT_EQ(got.finals[0].user_name, "Ann");
    ASSERT_EQ(got.previews.size(), 1u);
    EXPECT_EQ(got.previews[0].text, "hel");
    EXPECT_FALSE(got.previews[0].is_final);
}

TEST(ManagedMessages, ControlMessagesLogAndReport) {
    struct Case {
        const char* message;
        std::vector<std::string> errors;
        std::vector<std::int64_t> credits;
        const char* level;
        const char* record;
    };
    const Case cases[] = {
        {R"({"type":"credits_low","seconds_remaining":59.7})", {}, {59}, "warning",
         "Credits low -- 59 seconds remaining"},
        {R"({"type":"credits_low"})", {}, {0}, "warning", "Credits low -- 0 seconds remaining"},
        {R"({"type":"error","code":"E42","message":"boom"})", {"[E42] boom"}, {}, "error",
         "Proxy error [E42]: boom"},
        {R"({"type":"error"})", {"Unknown error"}, {}, "error", "Proxy error []: Unknown error"},
        {R"({"type":"error","message":"only text"})", {"only text"}, {}, "error",
         "Proxy error []: only text"},
        {R"({"type":"session_end","seconds_used":12.9})", {}, {}, "info", "Session ended -- 12 seconds used"},
        {R"({"type":"ready"})", {}, {}, "debug", "Received ready message (already connected)"},
        {R"({"type":"mystery"})", {}, {}, "debug", "Unhandled managed message type: mystery"},
        {R"({"text":"no type"})", {}, {}, "debug", "Unhandled managed message type: "},
    };
    for (const auto& c : cases) {
        test::EngineLogCapture log;
        Collected got;
        make_handler(true, got).handle(json::parse(c.message));
        EXPECT_EQ(got.errors, c.errors) << c.message;
        EXPECT_EQ(got.credits, c.credits) << c.message;
        EXPECT_TRUE(got.previews.empty() && got.finals.empty()) << c.message;
        EXPECT_TRUE(log.contains(c.level, c.record)) << c.message;
    }
}

TEST(DeepgramMessages, ResultsAndOthers) {
    test::EngineLogCapture log;
    Collected got;
    const auto handler = make_handler(false, got, "");
    handler.handle(json::parse(
        R"({"type":"Results","channel":{"alternatives":[{"transcript":"Hi there."},{"transcript":"x"}]},"is_final":true})"));
    handler.handle(json::parse(R"({"type":"Results","channel":{"alternatives":[{"transcript":"Hi"}]}})"));
    handler.handle(json::parse(R"({"type":"Results","channel":{"alternatives":[]},"is_final":true})"));
    handler.handle(json::parse(R"({"type":"Results","is_final":true})"));
    handler.handle(json::parse(R"({"type":"Results","channel":{"alternatives":[{"transcript":" "}]}})"));
    handler.handle(json::parse(R"({"type":"Metadata","request_id":"r1"})"));
    handler.handle(json::parse(R"({"type":"UtteranceEnd"})"));
    handler.handle(json::parse(R"({"type":"SpeechStarted"})"));
    ASSERT_EQ(got.finals.size(), 1u);
    EXPECT_EQ(got.finals[0].text, "Hi there.");
    EXPECT_EQ(got.finals[0].user_name, "");
    ASSERT_EQ(got.previews.size(), 1u);
    EXPECT_EQ(got.previews[0].text, "Hi");
    EXPECT_TRUE(log.contains("debug", R"(Deepgram metadata: {"type":"Metadata","request_id":"r1"})"));
    EXPECT_TRUE(log.contains("debug", "Deepgram utterance end"));
    EXPECT_TRUE(log.contains("debug", "Unhandled Deepgram message type: SpeechStarted"));
}

TEST(Messages, ValuesThatAreNotObjectsFail) {
    for (bool managed : {true, false}) {
        for (const char* text : {"[1,2]", "\"text\"", "42", "null", "true"}) {
            Collected got;
            EXPECT_THROW(make_handler(managed, got).handle(json::parse(text)), std::runtime_error)
                << text;
        }
    }
}

TEST(Messages, AbsentCallbackSlotsAreSkipped) {
    RecognitionMessageHandler handler(true, EngineCallbacks{}, nullptr);
    EXPECT_NO_THROW(handler.handle(json::parse(R"({"type":"transcript","text":"a","is_final":true})")));
    EXPECT_NO_THROW(handler.handle(json::parse(R"({"type":"error","message":"m"})")));
    EXPECT_NO_THROW(handler.handle(json::parse(R"({"type":"credits_low","seconds_remaining":3})")));
}

}  // namespace
}  // namespace qm
