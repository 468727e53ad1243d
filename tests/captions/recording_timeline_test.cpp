// Placing finals on a recording's time line, and exporting recordings one by one or all.
#include "captions/recording_timeline.h"

#include "captions/caption_export.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm::captions {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// One final as it arrives: received `at_ms` after the start of capture, with the span the
// engine gave it, if any.
struct Arrival {
    std::int64_t at_ms;
    std::optional<AudioSpan> given;
};

AudioSpan recogniser(std::int64_t start_ms, std::int64_t end_ms) { return {7, start_ms, end_ms, true}; }
AudioSpan estimate(std::int64_t start_ms, std::int64_t end_ms) { return {7, start_ms, end_ms, false}; }

struct TimelineCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<TimeRange> expected;
};

class Timeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, PlacesEachFinal) {
    const auto capture = steady::now();
    RecordingTimeline timeline(capture);
    std::vector<TimeRange> placed;
    for (const auto& a : GetParam().arrivals)
        placed.push_back(timeline.place(a.given, capture + std::chrono::milliseconds(a.at_ms)));
    EXPECT_EQ(placed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timeline,
    ::testing::Values(
        // The engine's span wins over the time of receipt, however long it is when it comes
        // from the recogniser's own times.
        TimelineCase{"recogniser_times", {{9000, recogniser(1250, 3750)}, {9500, recogniser(3750, 12750)}},
                     {{1250, 3750}, {3750, 12750}}},
        // An estimated span (audio since the last final) starts at most 7 s before its end.
        TimelineCase{"estimate_at_most_seven_seconds", {{1000, estimate(0, 1000)}, {30000, estimate(1000, 30000)}},
                     {{0, 1000}, {23000, 30000}}},
        // Backfill arrives late with an earlier span: it keeps it.
        TimelineCase{"late_span_kept", {{20000, recogniser(15000, 19000)}, {21000, recogniser(4000, 6000)}},
                     {{15000, 19000}, {4000, 6000}}},
        // A span the wrong way round or before the start is made sound.
        TimelineCase{"unsound_span", {{1000, recogniser(-500, 800)}, {2000, recogniser(3000, 2000)}},
                     {{0, 800}, {2000, 2000}}},
        // Nothing given: the first begins at the start of capture, the next where it ended.
        TimelineCase{"receipt", {{2000, {}}, {3500, {}}}, {{0, 2000}, {2000, 3500}}},
        // ... but no more than 7 s before its receipt.
        TimelineCase{"receipt_at_most_seven_seconds", {{1000, {}}, {30000, {}}},
                     {{0, 1000}, {23000, 30000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptionExport, OneRecordingAllOrTheLast) {
    const std::vector<RecordingInfo> recordings{{1, "2024-05-01_10-00-00", 5000},
                                                {2, "2024-05-01_11-00-00", 3000}};
    const std::vector<PlacedFinal> finals{{1, {0, 1500}, "first one"},
                                          {1, {5500, 6000}, "ran past its stop"},
                                          {2, {100, 1200}, "second one"}};
    auto last = export_captions(CaptionFormat::srt, {}, recordings, finals);
    ASSERT_TRUE(last.file);
    EXPECT_EQ(last.file->filename, "2024-05-01_11-00-00.srt");
    EXPECT_EQ(last.file->body, "1\n00:00:00,100 --> 00:00:01,200\nsecond one\n\n");

    auto first = export_captions(CaptionFormat::txt, {RecordingChoice::Kind::one, 1}, recordings, finals);
    ASSERT_TRUE(first.file);
    EXPECT_EQ(first.file->filename, "2024-05-01_10-00-00.txt");
    EXPECT_EQ(first.file->body, "first one\nran past its stop\n");

    // Recording 2 follows recording 1, whose length is its last final's end (6 s) when that
    // lies past its stop.
    auto all = export_captions(CaptionFormat::vtt, {RecordingChoice::Kind::all, 0}, recordings, finals);
    ASSERT_TRUE(all.file);
    EXPECT_EQ(all.file->filename, "2024-05-01_10-00-00_all.vtt");
    EXPECT_EQ(all.file->body,
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nfirst one\n\n"
              "00:00:05.500 --> 00:00:06.100\nran past its stop\n\n"
              "00:00:06.100 --> 00:00:07.200\nsecond one\n\n");

    auto missing = export_captions(CaptionFormat::srt, {RecordingChoice::Kind::one, 3}, recordings, finals);
    EXPECT_FALSE(missing.file);
    EXPECT_EQ(missing.error, "No recording 3: recordings are numbered 1 to 2");

    auto none = export_captions(CaptionFormat::vtt, {}, {}, {});
    ASSERT_TRUE(none.file);
    EXPECT_EQ(none.file->filename, "captions.vtt");
    EXPECT_EQ(none.file->body, "WEBVTT\n\n");
}

TEST(CaptionExport, RecordingChoices) {
    EXPECT_EQ(parse_recording_choice(std::nullopt)->kind, RecordingChoice::Kind::last);
    EXPECT_EQ(parse_recording_choice("all")->kind, RecordingChoice::Kind::all);
    EXPECT_EQ(parse_recording_choice("12")->number, 12u);
    for (const char* bad : {"", "0", "-1", "1.5", "2x", "ALL", "99999999999999999999999"})
        EXPECT_FALSE(parse_recording_choice(std::string_view(bad))) << bad;
}

}  // namespace
}  // namespace qm::captions
