/*
 * Checks UTF-8 decoding, validation and encoding against each other. Decoding moves a position
 * through the text, and bad input advances it by one byte only, so the walk can resume at the next
 * byte.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

TEST(Utf8Test, DecodesScalarValuesAndRejectsTheRestOneByteAtATime) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<char32_t> first;
        std::size_t next;  // where the walk goes on
    };
    // Literals such as "\x80" "A" are split because a hex escape would otherwise take the "A" as
    // another digit. In "\xE2\x82" "A" only the lead byte is skipped, so the "A" is not swallowed
    // with the broken sequence.
    const Case cases[] = {
        {"ascii", "A", U'A', 1},
        {"two bytes", "\xC3\xA9", U'\u00E9', 2},
        {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"last scalar value", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"lone continuation", "\x80" "A", std::nullopt, 1},
        {"truncated at the end", "\xE2\x82", std::nullopt, 1},
        {"truncated by a new lead", "\xE2\x82" "A", std::nullopt, 1},
        {"overlong two bytes", "\xC0\xAF", std::nullopt, 1},
        {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, 1},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt, 1},
        {"surrogate", "\xED\xA0\x80", std::nullopt, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt, 1},
        {"0xFF", "\xFF", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(decode_utf8(c.bytes, pos), c.first) << c.name;
        EXPECT_EQ(pos, c.next) << c.name;
        // The whole-text check agrees, also with valid text around the bytes.
        EXPECT_EQ(is_valid_utf8("ab" + c.bytes + "cd"), c.first.has_value() && c.next == c.bytes.size())
            << c.name;
    }
}

TEST(Utf8Test, EncodingRoundTripsEachLength) {
    // The values sit at the edges of each length: 0x7F is the last of one byte, 0x80 and 0x7FF
    // bound two bytes, 0x800 starts three, and 0x10000 and 0x10FFFF bound four.
    for (const char32_t cp : {U'\x7F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        append_utf8(out, cp);
        std::size_t pos = 0;
        EXPECT_EQ(decode_utf8(out, pos), cp) << std::hex << static_cast<unsigned>(cp);
        // Decoding must use up exactly the bytes that were appended.
        EXPECT_EQ(pos, out.size());
    }
}

}  // namespace
}  // namespace qm
