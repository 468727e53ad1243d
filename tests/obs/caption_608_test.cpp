/*
 * Tests how text becomes an OBS caption in three stages: to_608 reduces it to the characters that
 * can be sent, wrap_lines breaks it into rows of 32 columns, and caption_text keeps the last rows
 * within kCaptionBytes. Columns count characters while the caption limit counts bytes, so accented
 * and symbol-only texts are tried beside ASCII. all_in_repertoire decodes the results
 * independently, to find a character that should have been replaced or dropped.
 */
#include "obs/caption_608.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::obs {
namespace {

// Every character of `text` but the line breaks is one OBS encodes (so none can cut a row).
bool all_in_repertoire(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == '\n') {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length, and 0x7F >> length strips its marker bits: for
        // é, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9. Continuation bytes are taken as they
        // come, so the text must be well-formed UTF-8.
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!in_608_repertoire(cp)) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

struct RepertoireCase {
    const char* what;
    std::string in;
    std::string out;
};

TEST(Caption608, KeepsTheRepertoireTransliteratesCommonOthersAndDropsTheRest) {
    // The invalid UTF-8 input is split into several literals because \xFF followed by "cd" would
    // be read as one longer hex escape. Its bad bytes vanish without leaving a space, which gives
    // "abcd".
    const std::vector<RepertoireCase> cases = {
        {"plain text", "Hello world, 100% (really)!", "Hello world, 100% (really)!"},
        {"ASCII punctuation OBS encodes", "a<b> {c} [d] ~e_ f|g \\h ^i `j @k", "a<b> {c} [d] ~e_ f|g \\h ^i `j @k"},
        {"accents kept", "café crème brûlée, Ñandú über Straße", "café crème brûlée, Ñandú über Straße"},
        {"curly quotes kept", "\u201CQuoted\u201D and \u2018single\u2019 it\u2019s", "\u201CQuoted\u201D and \u2018single\u2019 it\u2019s"},
        {"symbols kept", "\u266A 20\u00B0 \u00BD \u00BFqu\u00E9? \u00A9 \u2122 \u2014 \u2022", "\u266A 20\u00B0 \u00BD \u00BFqu\u00E9? \u00A9 \u2122 \u2014 \u2022"},
        {"no-break space kept", "10\u00A0km", "10\u00A0km"},
        {"ellipsis", "Wait\u2026 what then", "Wait... what then"},
        {"en dash", "pages 3\u20135", "pages 3-5"},
        {"odd spaces", "10\u2009000 and\u2003more\u202Fhere\u3000now", "10 000 and more here now"},
        {"zero-width characters vanish", "a\u200Bb soft\u00ADhyphen", "ab softhyphen"},
        {"emoji dropped, space closed", "Hello \U0001F600 world", "Hello world"},
        {"emoji at the ends", "\U0001F389 party \U0001F389", "party"},
        {"emoji against a word", "great\U0001F44D.", "great."},
        {"CJK dropped", "Tokyo \u6771\u4EAC trip", "Tokyo trip"},
        {"Cyrillic dropped", "\u041F\u0440\u0438\u0432\u0435\u0442 friend", "friend"},
        {"letters outside, by their base letter", "\u0141\u00F3d\u017A \u0153uvre \u00C6sir Pe\u00F1a \u0150z", "L\u00F3dz oeuvre AEsir Pe\u00F1a \u00D6z"},
        {"currency and signs", "\u20AC5 \u00B12 3\u00D74", "EUR5 +/-2 3x4"},
        {"line breaks and tabs are spaces", "line\tone\ntwo\r\nthree", "line one two three"},
        {"runs of spaces", "  many    spaces  ", "many spaces"},
        {"invalid UTF-8 dropped", std::string("ab\xFF" "cd \xC0\xAF" "e \xE2\x82"), "abcd e"},
        {"nothing left", "\U0001F600 \u4E2D", ""},
    };
    for (const auto& c : cases) {
        const std::string out = to_608(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        // A wrong expectation in the table would still be caught here if it held a character
        // outside the repertoire.
        EXPECT_TRUE(all_in_repertoire(out)) << c.what;
    }
}

struct WrapCase {
    const char* what;
    std::string in;
    std::vector<std::string> lines;
};

TEST(Caption608, WrapsAt32ColumnsBreakingOnlyWordsLongerThanALine) {
    const std::string x32(32, 'x');
    // The fox line is 30 columns, and " the" would make 34. In the last case 16 + 1 + 15
    // characters fill 32 columns but take 63 bytes, so a wrap by bytes would break it.
    const std::vector<WrapCase> cases = {
        {"empty", "", {}},
        {"one short line", "hello there", {"hello there"}},
        {"exactly a line", x32, {x32}},
        {"next word would pass column 32",
         "the quick brown fox jumps over the lazy dog",
         {"the quick brown fox jumps over", "the lazy dog"}},
        {"a word longer than a line", std::string(40, 'y'), {std::string(32, 'y'), std::string(8, 'y')}},
        {"a long word between short ones", "ab " + std::string(40, 'z') + " cd",
         {"ab", std::string(32, 'z'), std::string(8, 'z') + " cd"}},
        {"a character is a column, not a byte", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
                                                "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
                                                " \u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
                                                "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
         {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
          "\u00E9 \u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_lines(c.in), c.lines) << c.what;
}

TEST(Caption608, ACaptionIsTheLastLinesAndAtMost128Bytes) {
    // A 200-character final: the last two lines, whole words, the newest word last.
    std::string final_text;
    // Ten words of six bytes and twenty of seven make exactly 200, so substr cuts no word; to_608
    // then drops the final space.
    for (int i = 0; final_text.size() < 200; ++i) final_text += "word" + std::to_string(i) + " ";
    final_text = to_608(final_text.substr(0, 200));
    const auto all = wrap_lines(final_text);
    const std::string two = caption_text(final_text, 2);
    EXPECT_EQ(two, all[all.size() - 2] + "\n" + all.back());

    // Four full ASCII lines are 131 bytes: the oldest line gives up words from its start.
    std::string full;
    for (int i = 0; i < 40; ++i) full += "abcdefg ";
    const std::string four = caption_text(to_608(full), 4);
    EXPECT_LE(four.size(), kCaptionBytes);
    const auto four_lines = wrap_lines(to_608(full));
    // The last three lines must be whole; the oldest is left open, as it is the one that may be
    // shortened.
    EXPECT_TRUE(four.ends_with(four_lines[four_lines.size() - 3] + "\n" + four_lines[four_lines.size() - 2] +
                               "\n" + four_lines.back()));

    // Two-byte characters: four lines of them never exceed 128 bytes or split a character.
    std::string accented;
    // Eight words fill 31 columns but 47 bytes, so the 30 words make four lines of 179 bytes with
    // their breaks, well over the limit.
    for (int i = 0; i < 30; ++i) accented += "\u00E9t\u00E9 ";
    const std::string wide = caption_text(accented, 4);
    EXPECT_LE(wide.size(), kCaptionBytes);
    EXPECT_TRUE(all_in_repertoire(wide));
    EXPECT_TRUE(wide.ends_with("\u00E9t\u00E9"));

    // A line of one word in three-byte characters loses characters from its start, whole.
    std::string notes;
    for (int i = 0; i < 64; ++i) notes += "\u266A";
    const std::string music = caption_text(notes, 2);
    EXPECT_LE(music.size(), kCaptionBytes);
    EXPECT_TRUE(all_in_repertoire(music));
    // The newest line takes 96 bytes and the break one, which leaves 31 of the 128: room for at
    // most ten whole notes of the older line.
    EXPECT_TRUE(music.ends_with("\n" + notes.substr(0, 32 * 3)));
    EXPECT_EQ(caption_text("", 2), "");
}

}  // namespace
}  // namespace qm::obs
