/*
 * Checks the two pieces of arithmetic behind resending audio: when a chunk may go out, and which
 * recording position a moment on a connection refers to. The pacer is asked for a ready time
 * before each chunk and told afterwards what was sent; times are passed in, so nothing sleeps. The
 * timeline is fed the sent stretches in order and then queried in connection samples.
 */
#include "recognition/audio_timeline.h"
#include "recognition/backfill_pacer.h"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(BackfillPacerTest, SendsNoFasterThanItsSpeedAfterAShortHeadStart) {
    struct Case {
        double speed;
        // 30 s at 1.25 takes 24 s and at 10 takes 3 s. Zero, negative and NaN speeds must behave
        // like 1.25.
        double expect_seconds_for_30s;
    } cases[] = {{1.25, 24.0}, {10.0, 3.0}, {0.0, 24.0}, {-2.0, 24.0}, {std::nan(""), 24.0}};
    for (const auto& c : cases) {
        BackfillPacer pacer(c.speed, 0ms);
        const auto t0 = BackfillPacer::Clock::time_point{} + 1h;
        pacer.start(t0);
        // 30 s of 64 ms chunks: the last may go no earlier than 30 / speed seconds in.
        BackfillPacer::Clock::time_point last{};
        // 468 whole chunks hold 29.952 s of audio, which at speed 1.25 is 23.96 s. The tolerance
        // needs the chunk being asked about to be counted: without it the result would be 23.91 s.
        for (int i = 0; i < 30 * 16000 / 1024; ++i) {
            last = pacer.ready_at(1024);
            pacer.sent(1024);
        }
        const double waited = std::chrono::duration<double>(last - t0).count();
        EXPECT_NEAR(waited, c.expect_seconds_for_30s, 0.07) << c.speed;
    }
    BackfillPacer head(1.25, 250ms);
    head.start(BackfillPacer::Clock::time_point{} + 1h);
    EXPECT_LE(head.ready_at(1024), BackfillPacer::Clock::time_point{} + 1h);  // first chunk at once
}

TEST(AudioTimelineTest, ConnectionTimesMapOntoTheRecordingAcrossRuns) {
    AudioTimeline timeline;
    timeline.sent(48000, 1024);  // connection opened 3 s into the recording
    timeline.sent(49024, 1024);  // contiguous: one run
    timeline.sent(80000, 512);   // then audio from further on (a hole was covered meanwhile)
    EXPECT_EQ(timeline.sent_samples(), 2560u);
    EXPECT_EQ(timeline.last_position_end(), 80512u);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Samples 1600 to 2400 of the connection straddle the run boundary at 2048, so the range
    // splits: 48000 + 1600 up to 50048, then 80000 up to 80000 + 352.
    timeline.for_each_range(AudioTimeline::to_samples(0.1), AudioTimeline::to_samples(0.15),
                            [&](std::uint64_t a, std::uint64_t b) { ranges.emplace_back(a, b); });
    EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{49600, 50048}, {80000, 80352}}));
    EXPECT_EQ(timeline.position_of(0), 48000u);
    // 2100 is 52 samples into the second run. A position beyond everything sent is clamped to the
    // last end.
    EXPECT_EQ(timeline.position_of(2100), 80052u);
    EXPECT_EQ(timeline.position_of(99999), 80512u);
    EXPECT_EQ(AudioTimeline::to_ms(80512), 5032);
    EXPECT_EQ(AudioTimeline::to_samples(-1.0), 0u);

    // Forgetting the first run must not renumber the connection: sample 2048 still maps to 80000
    // and the total stays 2560.
    timeline.forget_before(2048);
    EXPECT_EQ(timeline.position_of(2048), 80000u);
    EXPECT_EQ(timeline.sent_samples(), 2560u);
}

}  // namespace
}  // namespace qm
