/*
 * Checks the text of console output: how an event becomes one line of ASCII JSON, and how lines
 * are ended on standard output.
 */
#include "core/console.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using nlohmann::ordered_json;

TEST(ConsoleTest, EventLineKeepsMemberOrderAndSeparators) {
    const ordered_json event{{"event", "ready"}, {"port", 8081}, {"obs_port", 8080}};
    EXPECT_EQ(console::format_event(event), R"({"event": "ready", "port": 8081, "obs_port": 8080})");
}

TEST(ConsoleTest, NonAsciiIsEscapedWithSurrogatePairs) {
    // The microphone character U+1F3A4 is above U+FFFF and needs two escapes: less 0x10000 it is
    // 0xF3A4, whose upper bits 0x3C give d83c and whose lower ten bits 0x3A4 give dfa4.
    const ordered_json event{{"event", "error"}, {"message", "caf\xC3\xA9 \xF0\x9F\x8E\xA4 \"q\""}};
    EXPECT_EQ(console::format_event(event),
              R"({"event": "error", "message": "caf\u00e9 \ud83c\udfa4 \"q\""})");
}

TEST(ConsoleTest, InvalidUtf8IsReplacedNotThrown) {
    // The byte 0xFF cannot occur in UTF-8.
    const ordered_json event{{"event", "error"}, {"message", "bad \xFF byte"}};
    EXPECT_EQ(console::format_event(event), R"({"event": "error", "message": "bad \ufffd byte"})");
}

TEST(ConsoleTest, PrintedLinesEndWithOneLineFeed) {
    testing::internal::CaptureStdout();
    console::print_line("Warning: plain");
    console::print_event(ordered_json{{"event", "shutdown"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: plain\n{\"event\": \"shutdown\"}\n");
}

}  // namespace
}  // namespace qm
