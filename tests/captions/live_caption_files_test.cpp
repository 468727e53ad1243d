// Caption files written while a recording runs, alone and through the controller.
#include "captions/live_caption_files.h"

#include "api/api_fixture.h"
#include "captions/caption_format.h"
#include "captions/caption_text.h"
#include "backend/app_controller.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace qm::captions {
namespace {

namespace fs = std::filesystem;

TEST(LiveCaptionFiles, EachSettledCueIsInTheFilesAtOnceAndTheLastAtFinish) {
    test::TempDir dir;
    // Neither "new" nor "sub" exists yet; open() has to create the whole path.
    auto opened = LiveCaptionFiles::open(dir.path() / "new" / "sub", "2024-05-01_10-00-00");
    ASSERT_TRUE(opened.files) << opened.error;
    auto& files = *opened.files;
    EXPECT_EQ(files.srt_path(), dir.path() / "new" / "sub" / "2024-05-01_10-00-00.srt");
    // SRT has no header, so its file starts empty. The WebVTT header is there from the start,
    // which makes the file readable before any cue arrives.
    EXPECT_EQ(test::read_all(files.srt_path()), "");
    EXPECT_EQ(test::read_all(files.vtt_path()), "WEBVTT\n\n");

    // The first cue waits for the next final: its end may depend on that final's start.
    EXPECT_FALSE(files.add({0, 400, "one"}));
    EXPECT_EQ(test::read_all(files.srt_path()), "");
    // This start settles the first cue: 0-400 would be stretched to 1000 but is cut at 700. The
    // new cue is now the one held back.
    EXPECT_FALSE(files.add({700, 2000, "two & <three>"}));
    EXPECT_EQ(test::read_all(files.srt_path()), "1\n00:00:00,000 --> 00:00:00,700\none\n\n");
    EXPECT_EQ(test::read_all(files.vtt_path()), "WEBVTT\n\n00:00:00.000 --> 00:00:00.700\none\n\n");

    // finish() releases the held cue. It already lasts 1300 ms, so its end stays at 2000.
    EXPECT_FALSE(files.finish());
    EXPECT_EQ(test::read_all(files.srt_path()),
              "1\n00:00:00,000 --> 00:00:00,700\none\n\n"
              "2\n00:00:00,700 --> 00:00:02,000\ntwo & <three>\n\n");
    EXPECT_EQ(test::read_all(files.vtt_path()),
              "WEBVTT\n\n00:00:00.000 --> 00:00:00.700\none\n\n"
              "00:00:00.700 --> 00:00:02.000\ntwo &amp; &lt;three&gt;\n\n");
    EXPECT_FALSE(files.add({3000, 4000, "after the end"}));  // ignored
    EXPECT_EQ(test::read_all(files.srt_path()).find("after"), std::string::npos);
}

// A final that starts before the latest one appended is held out while the files grow (a
// file being written never goes back in time); at finish both files are replaced whole by
// every final in time order.
TEST(LiveCaptionFiles, LateFinalIsHeldOutUntilFinishRewritesInOrder) {
    test::TempDir dir;
    auto opened = LiveCaptionFiles::open(dir.path(), "stem");
    ASSERT_TRUE(opened.files) << opened.error;
    auto& files = *opened.files;
    EXPECT_FALSE(files.add({0, 1000, "one"}));
    EXPECT_FALSE(files.add({8000, 9000, "three"}));
    EXPECT_FALSE(files.add({4000, 5000, "two"}));  // late
    // This final releases "three", not the late "two", and is then held back itself. The growing
    // file therefore has two cues although four finals have been added.
    EXPECT_FALSE(files.add({10000, 11000, "four"}));
    const std::string growing = "1\n00:00:00,000 --> 00:00:01,000\none\n\n"
                                "2\n00:00:08,000 --> 00:00:09,000\nthree\n\n";
    EXPECT_EQ(test::read_all(files.srt_path()), growing);

    // The rewrite changes numbering as well as order: "three" was cue 2 in the growing file and
    // becomes cue 3 behind "two".
    EXPECT_FALSE(files.finish());
    EXPECT_EQ(test::read_all(files.srt_path()),
              "1\n00:00:00,000 --> 00:00:01,000\none\n\n"
              "2\n00:00:04,000 --> 00:00:05,000\ntwo\n\n"
              "3\n00:00:08,000 --> 00:00:09,000\nthree\n\n"
              "4\n00:00:10,000 --> 00:00:11,000\nfour\n\n");
    EXPECT_EQ(test::read_all(files.vtt_path()),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\none\n\n"
              "00:00:04.000 --> 00:00:05.000\ntwo\n\n"
              "00:00:08.000 --> 00:00:09.000\nthree\n\n"
              "00:00:10.000 --> 00:00:11.000\nfour\n\n");
    // Exactly the two caption files remain, so the rewrite may leave no temporary file in the
    // directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(LiveCaptionFiles, NeverOverwritesAndTellsWhyItCannotWrite) {
    test::TempDir dir;
    // Only the .vtt name is taken, yet the .srt moves to "_2" as well: a recording's two files
    // share one stem.
    test::write_all(dir.path() / "stem.vtt", "earlier recording");
    auto second = LiveCaptionFiles::open(dir.path(), "stem");
    ASSERT_TRUE(second.files) << second.error;
    EXPECT_EQ(second.files->srt_path().filename(), "stem_2.srt");
    EXPECT_EQ(test::read_all(dir.path() / "stem.vtt"), "earlier recording");
    // The rejected stem must not leave a stray .srt beside the earlier recording.
    EXPECT_FALSE(fs::exists(dir.path() / "stem.srt"));

    // A regular file stands where a parent directory is needed, so creating the directory fails
    // whatever rights the test runs with.
    test::write_all(dir.path() / "a-file", "x");
    auto blocked = LiveCaptionFiles::open(dir.path() / "a-file" / "captions", "stem");
    EXPECT_FALSE(blocked.files);
    // The message has to name the directory, so that the user can tell which setting or path is at
    // fault.
    EXPECT_NE(blocked.error.find((dir.path() / "a-file" / "captions").string()), std::string::npos)
        << blocked.error;
}

// The settled cues of `finals` (all but the held-back last one).
std::vector<Cue> settled_cues(const std::vector<TimedText>& finals) {
    CueBuilder builder;
    std::vector<Cue> cues;
    for (const auto& f : finals) {
        auto settled = builder.add(f);
        cues.insert(cues.end(), settled.begin(), settled.end());
    }
    return cues;
}

// True when `text` is what writing the first k of `cues` gives, for some k.
bool ends_on_a_whole_cue(const std::string& text, const std::vector<Cue>& cues,
                         std::string (*write)(const std::vector<Cue>&)) {
    for (std::size_t k = 0; k <= cues.size(); ++k)
        if (write({cues.begin(), cues.begin() + static_cast<std::ptrdiff_t>(k)}) == text) return true;
    return false;
}

// A disk that fills up mid-recording: every file ends on a whole cue, the failure is told
// once, and the files are whole again once space returns, during the recording and at its end.
TEST(LiveCaptionFiles, AFullDiskLeavesWholeCuesAndTheFilesAreRepairedWhenSpaceReturns) {
    test::SmallDisk disk({}, 64 * 1024);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    auto opened = LiveCaptionFiles::open(disk.path(), "stem", std::chrono::milliseconds(0));
    ASSERT_TRUE(opened.files) << opened.error;
    auto& files = *opened.files;
    std::vector<TimedText> finals;
    const auto add = [&](const std::string& text) {
        const std::int64_t start = static_cast<std::int64_t>(finals.size()) * 10000;
        finals.push_back({start, start + 9000, text});
        return files.add(finals.back());
    };
    std::string words;
    for (int i = 0; i < 400; ++i) words += "word" + std::to_string(i) + " ";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(add("before the disk is full " + std::to_string(i)));

    disk.fill();
    const auto failure = add(words);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;
    disk.fill();  // the bytes of the cut-back write too
    EXPECT_FALSE(add(words));  // told once
    for (const auto& [path, write] : {std::pair{files.srt_path(), &write_srt}, std::pair{files.vtt_path(), &write_vtt}}) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(ends_on_a_whole_cue(test::read_all(path), settled_cues(finals), write)) << test::read_all(path);
    }

    disk.free_space();
    EXPECT_FALSE(add("after the space came back"));
    EXPECT_EQ(test::read_all(files.srt_path()), write_srt(settled_cues(finals)));
    EXPECT_EQ(test::read_all(files.vtt_path()), write_vtt(settled_cues(finals)));
    EXPECT_FALSE(add("and appended again"));
    EXPECT_EQ(test::read_all(files.srt_path()), write_srt(settled_cues(finals)));

    // Full again (told again) until the end, which cannot rewrite them: still whole cues.
    disk.fill();
    EXPECT_TRUE(add(words));
    disk.fill();
    ASSERT_TRUE(files.finish());
    EXPECT_TRUE(ends_on_a_whole_cue(test::read_all(files.srt_path()), build_cues(finals), &write_srt));
}

// A final of several megabytes is as many cues of at most two lines as its text needs, in
// time order, every word kept.
TEST(LiveCaptionFiles, AHugeFinalBecomesBoundedCues) {
    std::string text;
    for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) text += (i % 97 == 0 ? "-->" : "w") + std::to_string(i % 1000) + " ";
    const auto cues = build_cues({{0, 600000, text}});
    ASSERT_GT(cues.size(), 1000u);
    std::size_t words = 0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        ASSERT_LE(cues[i].lines.size(), kMaxCueLines);
        for (const auto& line : cues[i].lines) {
            ASSERT_LE(char_count(line), kMaxLineChars);
            ASSERT_EQ(line.find("-->"), std::string::npos);
            words += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
        }
        if (i > 0) ASSERT_GT(cues[i].start_ms, cues[i - 1].start_ms);
    }
    EXPECT_EQ(words, static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')));
}

using ControllerCaptions = test::ApiFixture;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    // Directory iteration has no fixed order. Sorted, the two files of one recording come as .srt,
    // then .vtt, which is what names[0] and names[1] rely on.
    std::sort(out.begin(), out.end());
    return out;
}

// A final as the engine delivers it: placed by the recogniser's times, in the engine's own
// count of recordings (which need not be the controller's).
TranscriptionResult final_at(const std::string& text, double start_s, double duration_s,
                             bool backfill = false) {
    auto result = TranscriptionResult::make(text, true, "Ann");
    // The cast cuts off fractions. The tests pass values such as 0.5 and 0.25, which a double
    // holds exactly, so no millisecond is lost: 2.0 + 0.25 gives 2250.
    const auto ms = [](double s) { return static_cast<std::int64_t>(s * 1000); };
    // The recording number 41 matches none the controller would give here, so a result that kept
    // it would show up in the checks on 1 and 2.
    result.audio = AudioSpan{41, ms(start_s), ms(start_s + duration_s), true};
    result.backfill = backfill;
    return result;
}

// Off by default; on, each recording writes its two files under the per-user directory,
// complete at stop.
TEST_F(ControllerCaptions, SaveFilesWritesEachRecordingUnderTheUserDirectory) {
    // The tests play the engine's part: they put a test engine in place and call the controller's
    // callback for finals themselves, so no audio or recogniser is involved.
    controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
    const fs::path dir = home.user_dir() / "captions";
    ASSERT_TRUE(controller->start_transcription().success);
    controller->_on_final_transcription(final_at("not saved", 0, 1));
    ASSERT_TRUE(controller->stop_transcription().success);
    // With saving off, not even the directory may appear.
    EXPECT_FALSE(fs::exists(dir));

    // The setting is changed between two recordings of the same controller and must take effect at
    // the next start.
    config->set("captions.save_files", true);
    ASSERT_TRUE(controller->start_transcription().success);
    controller->_on_final_transcription(final_at("hello", 0.5, 1.0));
    controller->_on_final_transcription(final_at("world", 2.0, 0.25));
    ASSERT_TRUE(controller->stop_transcription().success);
    const auto names = files_in(dir);
    // Checked with ASSERT because the lines below index both names.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].extension(), ".srt");
    EXPECT_EQ(names[1].extension(), ".vtt");
    EXPECT_EQ(test::read_all(dir / names[0]),
              "1\n00:00:00,500 --> 00:00:01,500\nhello\n\n2\n00:00:02,000 --> 00:00:03,000\nworld\n\n");
    EXPECT_EQ(test::read_all(dir / names[1]),
              "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nhello\n\n00:00:02.000 --> 00:00:03.000\nworld\n\n");

    const auto kept = controller->transcriptions.snapshot();
    // The transcript keeps all three finals, including the one from the recording that was not
    // saved.
    ASSERT_EQ(kept.size(), 3u);
    ASSERT_TRUE(kept[0].audio && kept[2].audio);
    // The controller has put its own count, 1 and then 2, in place of the engine's 41.
    EXPECT_EQ(kept[0].audio->recording, 1u);
    EXPECT_EQ(kept[2].audio->recording, 2u);
    EXPECT_EQ(kept[2].audio->start_ms, 2000);
    // Stretching to one second is for the files only: "world" ends at 3000 there, while the
    // transcript keeps the spoken end of 2250.
    EXPECT_EQ(kept[2].audio->end_ms, 2250);
}

// Words of a gap, transcribed late, reach the transcript, the export and the completed live
// files at their place in time.
TEST_F(ControllerCaptions, BackfilledFinalsTakeTheirPlaceInTime) {
    controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
    config->set("captions.save_files", true);
    ASSERT_TRUE(controller->start_transcription().success);
    controller->_on_final_transcription(final_at("before the gap", 0.0, 1.0));
    controller->_on_final_transcription(final_at("after the gap", 9.0, 1.0));
    // It starts at 4000, after a final starting at 9000 has been taken in, so arrival order and
    // time order differ.
    controller->_on_final_transcription(final_at("in the gap", 4.0, 1.0, true));
    const std::string in_order = "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nbefore the gap\n\n"
                                 "00:00:04.000 --> 00:00:05.000\nin the gap\n\n"
                                 "00:00:09.000 --> 00:00:10.000\nafter the gap\n\n";
    // The export is in time order while the recording still runs; the live file is compared only
    // after the stop, since a late final enters it at finish.
    EXPECT_EQ(get("/api/transcriptions/export?format=vtt").body, in_order);
    ASSERT_TRUE(controller->stop_transcription().success);
    const auto names = files_in(home.user_dir() / "captions");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(test::read_all(home.user_dir() / "captions" / names[1]), in_order);
}

// A directory that cannot be written is reported once, on the error slot, and the recording
// goes on.
TEST_F(ControllerCaptions, UnwritableDirectoryIsReportedOnceAndTranscriptionGoesOn) {
    controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
    std::vector<std::string> errors;
    // Set before the start, so that a report from any point of the recording is caught.
    controller->on_error.set([&](const std::string& message) { errors.push_back(message); });
    test::write_all(home.path() / "blocker", "x");
    config->set("captions.save_files", true);
    config->set("captions.directory", (home.path() / "blocker" / "captions").string());

    ASSERT_TRUE(controller->start_transcription().success);
    controller->_on_final_transcription(final_at("one", 0, 1));
    controller->_on_final_transcription(final_at("two", 1, 1));
    ASSERT_TRUE(controller->stop_transcription().success);
    // Two finals and a stop follow the failed opening, yet only one message may arrive.
    ASSERT_EQ(errors.size(), 1u);
    // rfind from position 0 tests for the prefix alone, leaving the rest of the message open.
    EXPECT_EQ(errors[0].rfind("Caption files not saved: ", 0), 0u) << errors[0];
    // Both finals are still in the transcript: failing to save files must not cost any text.
    EXPECT_EQ(controller->transcriptions.size(), 2u);
}

}  // namespace
}  // namespace qm::captions
