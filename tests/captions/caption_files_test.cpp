// Finals to SRT, WebVTT and text files: the expected files, the cue rules every file keeps,
// and the files read back by ffmpeg and by Chromium.
#include "captions/caption_format.h"
#include "captions/caption_text.h"
#include "captions/cue_builder.h"

#include "caption_readers.h"
#include "support/files.h"
#include "support/backend_process.h"

#include <gtest/gtest.h>

namespace qm::captions {
namespace {

using test::ReadCue;

// One row of the table: finals go in, and the exact bytes of both files come out. The name becomes
// the test's suffix and the file stem in the readers test, so it must be unique and made of
// letters, digits and underscores.
struct FileCase {
    const char* name;
    std::vector<TimedText> finals;
    std::string srt;
    std::string vtt;
};

const std::vector<FileCase>& file_cases() {
    // Rows sit on the limits. "a" (0-300) would be stretched to one second but is cut at 500,
    // where "b" starts; "b" has nothing after it and lasts to 1500. The long final splits into
    // cues of 56 and 55 characters, so the first gets about 56/111 of its 9000 ms, ending at 4540.
    // The non-ASCII text of 42 characters stays on one line; one more character, the "!", breaks
    // it in two.
    static const std::vector<FileCase> cases{
        {"nothing", {}, "", "WEBVTT\n\n"},
        {"short_cue_lasts_one_second",
         {{0, 1500, "Hello world."}, {2000, 2500, "Short."}},
         "1\n00:00:00,000 --> 00:00:01,500\nHello world.\n\n"
         "2\n00:00:02,000 --> 00:00:03,000\nShort.\n\n",
         "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello world.\n\n"
         "00:00:02.000 --> 00:00:03.000\nShort.\n\n"},
        {"one_second_only_until_the_next_cue",
         {{0, 300, "a"}, {500, 900, "b"}},
         "1\n00:00:00,000 --> 00:00:00,500\na\n\n2\n00:00:00,500 --> 00:00:01,500\nb\n\n",
         "WEBVTT\n\n00:00:00.000 --> 00:00:00.500\na\n\n00:00:00.500 --> 00:00:01.500\nb\n\n"},
        {"at_most_seven_seconds",
         {{1000, 20000, "A long pause."}},
         "1\n00:00:01,000 --> 00:00:08,000\nA long pause.\n\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:08.000\nA long pause.\n\n"},
        {"overlapping_finals_are_cut",
         {{0, 3000, "one"}, {2000, 4000, "two"}},
         "1\n00:00:00,000 --> 00:00:02,000\none\n\n2\n00:00:02,000 --> 00:00:04,000\ntwo\n\n",
         "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\none\n\n00:00:02.000 --> 00:00:04.000\ntwo\n\n"},
        {"long_final_split_by_characters",
         {{0, 9000,
           "The quick brown fox jumps over the lazy dog while the cat watches from the window "
           "and the birds sing in the trees."}},
         "1\n00:00:00,000 --> 00:00:04,540\nThe quick brown fox jumps over\nthe lazy dog while the cat\n\n"
         "2\n00:00:04,540 --> 00:00:09,000\nwatches from the window and\nthe birds sing in the trees.\n\n",
         "WEBVTT\n\n00:00:00.000 --> 00:00:04.540\nThe quick brown fox jumps over\nthe lazy dog while the cat\n\n"
         "00:00:04.540 --> 00:00:09.000\nwatches from the window and\nthe birds sing in the trees.\n\n"},
        {"non_ascii_counted_in_characters",
         {{0, 2000, "Ünïcödé wörds äré cöüntéd äs chäräctërs 東京"},
          {2000, 4000, "Ünïcödé wörds äré cöüntéd äs chäräctërs 東京!"}},
         "1\n00:00:00,000 --> 00:00:02,000\nÜnïcödé wörds äré cöüntéd äs chäräctërs 東京\n\n"
         "2\n00:00:02,000 --> 00:00:04,000\nÜnïcödé wörds äré\ncöüntéd äs chäräctërs 東京!\n\n",
         "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nÜnïcödé wörds äré cöüntéd äs chäräctërs 東京\n\n"
         "00:00:02.000 --> 00:00:04.000\nÜnïcödé wörds äré\ncöüntéd äs chäräctërs 東京!\n\n"},
        {"markup_arrows_and_blank_lines",
         {{0, 2000, "first\n\nsecond --> third <b>bold</b> & co"}, {2500, 4000, "a ---> b"}},
         "1\n00:00:00,000 --> 00:00:02,000\nfirst second -> third <b>bold</b> & co\n\n"
         "2\n00:00:02,500 --> 00:00:04,000\na -> b\n\n",
         "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nfirst second -&gt; third &lt;b&gt;bold&lt;/b&gt; &amp; co\n\n"
         "00:00:02.500 --> 00:00:04.000\na -&gt; b\n\n"},
        {"blank_final_gives_no_cue",
         {{0, 1000, "  \n\t "}, {1000, 2000, "x"}},
         "1\n00:00:01,000 --> 00:00:02,000\nx\n\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\n\n"},
        {"hours_beyond_99",
         {{360000000, 360001500, "Late."}},
         "1\n100:00:00,000 --> 100:00:01,500\nLate.\n\n",
         "WEBVTT\n\n100:00:00.000 --> 100:00:01.500\nLate.\n\n"},
    };
    return cases;
}

class CaptionFiles : public ::testing::TestWithParam<FileCase> {};

// Both writers get the same cue list, so a mismatch in one file only points to its writer, and a
// mismatch in both points to the cue builder.
TEST_P(CaptionFiles, WritesTheExpectedFiles) {
    const auto cues = build_cues(GetParam().finals);
    EXPECT_EQ(write_srt(cues), GetParam().srt);
    EXPECT_EQ(write_vtt(cues), GetParam().vtt);
}

// The rules every cue list keeps, and the live path (cues handed out as finals arrive)
// giving the same cues as the whole recording at once.
TEST_P(CaptionFiles, KeepsTheCueRulesAndLiveAndWholeAgree) {
    CueBuilder builder;
    std::vector<Cue> live;
    for (const auto& f : GetParam().finals) {
        // add() hands out only cues that later finals can no longer change, so one final may yield
        // none, or several.
        for (auto& cue : builder.add(f)) live.push_back(cue);
    }
    // The builder holds back its latest cue, whose end depends on the next start. With no finals
    // there is nothing to hand out, so the result is tested before it is dereferenced.
    if (auto last = builder.finish()) live.push_back(*last);
    const auto cues = build_cues(GetParam().finals);
    EXPECT_EQ(live, cues);

    for (std::size_t i = 0; i < cues.size(); ++i) {
        const Cue& cue = cues[i];
        SCOPED_TRACE("cue " + std::to_string(i));
        // A blank final must give no cue at all, never a cue without lines.
        ASSERT_FALSE(cue.lines.empty());
        EXPECT_LE(cue.lines.size(), kMaxCueLines);
        for (const auto& line : cue.lines) {
            // Characters are counted, not bytes: 東京 is two characters but six bytes in UTF-8.
            EXPECT_LE(char_count(line), kMaxLineChars) << line;
            // An empty line ends a cue in both formats, so whatever followed it would be cut off
            // from its cue.
            EXPECT_FALSE(line.empty());
            // WebVTT takes a line holding this arrow for cue timings, and SRT text is written
            // without escaping, so the arrow must be gone before either writer runs.
            EXPECT_EQ(line.find("-->"), std::string::npos);
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
        EXPECT_LT(cue.start_ms, cue.end_ms);
        EXPECT_LE(cue.end_ms - cue.start_ms, kMaxCueMs);
        if (i + 1 < cues.size()) {
            EXPECT_LE(cue.end_ms, cues[i + 1].start_ms) << "overlap";
            EXPECT_LT(cue.start_ms, cues[i + 1].start_ms) << "order";
            // A cue may stay below the minimum only when the next one stops it, as "a" does with
            // its 500 ms.
            if (cue.end_ms - cue.start_ms < kMinCueMs) EXPECT_EQ(cue.end_ms, cues[i + 1].start_ms);
        } else {
            // Nothing can cut the last cue short, so it must reach the minimum: "Short." is spoken
            // from 2000 to 2500 and shown until 3000.
            EXPECT_GE(cue.end_ms - cue.start_ms, kMinCueMs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CaptionFiles, ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptionText, CleansAndSplitsAtWordBoundaries) {
    // Line ends, tabs, the control character and U+2028 leave at most one space, and the ends are
    // trimmed. The literal is split before "e" because a hex escape would otherwise swallow that
    // letter as another digit.
    EXPECT_EQ(clean_caption_text(" a\r\n\n b\tc \x01 d\xE2\x80\xA8" "e "), "a b c d e");
    EXPECT_EQ(clean_caption_text("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
    // Every run of dashes before ">" shrinks to one. Replacing "-->" with "->" in a single pass
    // would not do: "--->" would turn into "-->" again.
    EXPECT_EQ(clean_caption_text("--->-->>"), "->->>");

    // A word longer than a line is cut; nothing else is lost or reordered.
    const std::string word(50, 'x');
    // The 50 x's exceed one line, and the 90 y's need at least three, so both words have to be
    // cut.
    const std::string text = "start " + word + " end of the text " + std::string(90, 'y');
    std::string rejoined;
    for (const auto& lines : split_into_cues(text)) {
        EXPECT_LE(lines.size(), kMaxCueLines);
        for (const auto& line : lines) {
            EXPECT_LE(char_count(line), kMaxLineChars);
            rejoined += line;
        }
    }
    // Spaces at line breaks are dropped, so both sides are compared without any; the remaining
    // characters must match in order.
    std::string without_spaces = text;
    std::erase(without_spaces, ' ');
    std::erase(rejoined, ' ');
    EXPECT_EQ(rejoined, without_spaces);
}

TEST(CaptionText, TextFileHasOneCleanLinePerFinal) {
    // The blank final leaves no line behind, and "<i>" stays as it is because plain text needs no
    // escaping.
    EXPECT_EQ(write_txt({{0, 1, "one\n\ntwo"}, {1, 2, "   "}, {2, 3, "a --> b <i>"}}),
              "one two\na -> b <i>\n");
    // 3723004 is 3600000 + 2 * 60000 + 3 * 1000 + 4. The formats differ only in the mark before
    // the milliseconds.
    EXPECT_EQ(srt_timestamp(3723004), "01:02:03,004");
    EXPECT_EQ(vtt_timestamp(3723004), "01:02:03.004");
}

std::string joined(const std::vector<std::string>& lines, bool escape) {
    std::string out;
    // An empty result marks the first line. This works because cue lines are never empty; an empty
    // first line would lose its separator.
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + (escape ? vtt_escape(line) : line);
    return out;
}

// Every file of the table, read by ffmpeg (SRT and WebVTT) and by Chromium (WebVTT): each
// sees exactly the cues, times and texts that were written.
TEST(CaptionFileReaders, FfmpegAndChromiumReadWhatWasWritten) {
    test::TempDir dir;
    std::vector<std::filesystem::path> vtt_files;
    std::vector<std::vector<Cue>> expected;
    for (const auto& c : file_cases()) {
        const auto cues = build_cues(c.finals);
        if (cues.empty()) continue;  // an empty SRT file is no subtitle stream to ffmpeg
        const auto srt = dir.path() / (std::string(c.name) + ".srt");
        const auto vtt = dir.path() / (std::string(c.name) + ".vtt");
        test::write_all(srt, write_srt(cues));
        test::write_all(vtt, write_vtt(cues));

        std::vector<ReadCue> want_srt, want_vtt;
        for (const auto& cue : cues) {
            // ffprobe hands back the text as stored, so the WebVTT expectation keeps its
            // references escaped; html_text stays empty because only Chromium fills it.
            want_srt.push_back({cue.start_ms, cue.end_ms, joined(cue.lines, false), ""});
            want_vtt.push_back({cue.start_ms, cue.end_ms, joined(cue.lines, true), ""});
        }
        // The reader returns an optional; a refused file gives nullopt, which equals no list and
        // so fails here too.
        EXPECT_EQ(test::ffmpeg_cues(srt), want_srt) << c.name << ".srt";
        EXPECT_EQ(test::ffmpeg_cues(vtt), want_vtt) << c.name << ".vtt";
        // Both lists grow together and only for rows with cues, so one index finds a file and its
        // cues below.
        vtt_files.push_back(vtt);
        expected.push_back(cues);
    }

    const auto read = test::chromium_cues(vtt_files);
    // A failed reader run returns an empty list, so the sizes must agree before the loop indexes
    // the lists side by side.
    ASSERT_EQ(read.size(), vtt_files.size());
    for (std::size_t f = 0; f < read.size(); ++f) {
        SCOPED_TRACE(vtt_files[f].filename().string());
        ASSERT_TRUE(read[f].has_value()) << "Chromium refused the file";
        std::vector<ReadCue> want;
        for (const auto& cue : expected[f])
            want.push_back({cue.start_ms, cue.end_ms, joined(cue.lines, true), joined(cue.lines, false)});
        EXPECT_EQ(*read[f], want);
    }
}

}  // namespace
}  // namespace qm::captions
