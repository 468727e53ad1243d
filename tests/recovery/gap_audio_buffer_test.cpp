/*
 * Checks which samples a gap buffer keeps, returns and counts as its contents are covered,
 * overflow or are reset. The audio is synthetic: each sample's value encodes its own position, so
 * the read-back helper can tell that a slice really comes from where it claims. Tests append in
 * order from position 0, change the buffer, then compare the kept runs and counters.
 */
#include "recognition/gap_audio_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// PCM whose sample at recording position p holds the value p (mod 2^16).
std::string pcm_at(std::uint64_t position, std::size_t samples) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>(position + i);
        // Low byte first, so position 258 becomes the bytes 02 01.
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

// Every kept run, read back in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> runs(const GapAudioBuffer& buffer) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t at = 0;
    // Each read resumes at the previous slice's end, so the loop stops only once nothing is kept
    // from there on.
    while (auto slice = buffer.read(at, SIZE_MAX)) {
        EXPECT_EQ(slice->pcm, pcm_at(slice->start, slice->pcm.size() / 2));
        // Slices that touch are joined, so expectations don't depend on how the buffer splits its
        // pieces: [0, 1024) and [1024, 2048) give {0, 2048}.
        if (!out.empty() && out.back().second == slice->start) out.back().second = slice->end();
        else out.emplace_back(slice->start, slice->end());
        at = slice->end();
    }
    return out;
}

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(GapAudioBufferTest, KeepsWhatNoFinalCoveredAtSampleGranularity) {
    GapAudioBuffer buffer;
    for (int i = 0; i < 10; ++i) buffer.append(pcm_at(i * 1024, 1024));
    EXPECT_EQ(buffer.end(), 10240u);
    EXPECT_EQ(buffer.kept_samples(), 10240u);

    buffer.cover(0, 3000);        // a final over the first 3000 samples
    buffer.cover(5000, 5100);     // one inside a piece: both ends stay
    buffer.cover(9000, 20000);    // past the end
    EXPECT_EQ(runs(buffer), (Runs{{3000, 5000}, {5100, 9000}}));
    EXPECT_EQ(buffer.kept_samples(), 2000u + 3900u);

    // Position 0 is already covered, so the read skips ahead to 3000; 500 samples are 1000 bytes.
    const auto slice = buffer.read(0, 500);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->start, 3000u);
    EXPECT_EQ(slice->pcm.size(), 1000u);
    EXPECT_FALSE(buffer.read(3000, 100, 3000));
    // One kept sample is enough: 4999 is kept although 5000 is not. Below, 5100 is kept but lies
    // outside the half-open range.
    EXPECT_TRUE(buffer.holds(4999, 5001));
    EXPECT_FALSE(buffer.holds(5000, 5100));
    EXPECT_EQ(buffer.dropped_samples(), 0u);
}

TEST(GapAudioBufferTest, PastCapacityDropsTheOldestAndCountsWhatWasNotInFlight) {
    GapAudioBuffer buffer(4096);
    buffer.set_in_flight(1024, 2048);  // on a healthy connection: can still be covered there
    for (int i = 0; i < 6; ++i) buffer.append(pcm_at(i * 1024, 1024));
    EXPECT_EQ(buffer.kept_samples(), 4096u);
    // 6144 samples went into room for 4096, so 0 to 2048 fell out. The half from 1024 was in
    // flight, which leaves 1024 counted as dropped.
    EXPECT_EQ(runs(buffer), (Runs{{2048, 6144}}));
    EXPECT_EQ(buffer.dropped_samples(), 1024u);
    EXPECT_DOUBLE_EQ(buffer.dropped_seconds(), 1024.0 / 16000);

    buffer.reset();
    EXPECT_EQ(buffer.end(), 0u);
    EXPECT_EQ(buffer.kept_samples(), 0u);
    EXPECT_EQ(buffer.dropped_samples(), 0u);
    EXPECT_FALSE(buffer.read(0, 10));
}

TEST(GapAudioBufferTest, OddBytesAndEmptyAppendsChangeNothing) {
    GapAudioBuffer buffer;
    buffer.append("");
    buffer.append("\x01");
    EXPECT_EQ(buffer.end(), 0u);
    // The lone byte appended earlier must not be carried over: 1 + 6 + 1 bytes would make four
    // samples instead of three.
    buffer.append(pcm_at(0, 3) + "\x07");
    EXPECT_EQ(buffer.end(), 3u);
    EXPECT_EQ(runs(buffer), (Runs{{0, 3}}));
}

TEST(GapAudioBufferTest, SixtySecondsOfOutageFitByDefault) {
    GapAudioBuffer buffer;
    const std::string chunk = pcm_at(0, 1024);
    // Integer division gives 1093 chunks, or 1119232 samples: just under 70 s.
    for (std::size_t i = 0; i < 70 * 16000 / 1024; ++i) buffer.append(chunk);
    EXPECT_EQ(buffer.dropped_samples(), 0u);
    EXPECT_GE(buffer.capacity_samples(), 60u * 16000);
}

}  // namespace
}  // namespace qm
