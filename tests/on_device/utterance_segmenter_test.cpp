#include "on_device/utterance_segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::on_device {
namespace {

using Event = UtteranceSegmenter::Event;
constexpr std::size_t kFrame = UtteranceSegmenter::kFrameSamples;

struct Outcome {
    std::vector<Event> events;        // every event but none
    std::vector<std::size_t> frames;  // the ended utterances' lengths, in frames
    std::vector<std::int64_t> starts; // and their first frames in the stream
};

// Pushes one frame per character: 'S' speech, '.' silence. Each frame's samples carry its
// index, so an utterance's samples show which frames it took.
Outcome segment(const SegmenterSettings& settings, const std::string& script) {
    UtteranceSegmenter segmenter(settings);
    Outcome outcome;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const std::vector<float> frame(kFrame, static_cast<float>(i));
        const Event event = segmenter.push(frame, script[i] == 'S');
        if (event == Event::none) continue;
        outcome.events.push_back(event);
        if (event == Event::ended) {
            const auto start = segmenter.start_sample();
            const auto samples = segmenter.take();
            EXPECT_EQ(samples.size() % kFrame, 0u);
            EXPECT_EQ(static_cast<std::int64_t>(samples.front()) * static_cast<std::int64_t>(kFrame), start)
                << "the first sample is the frame the utterance says it starts at";
            outcome.frames.push_back(samples.size() / kFrame);
            outcome.starts.push_back(start / static_cast<std::int64_t>(kFrame));
        }
    }
    return outcome;
}

// Frames are 10 ms: pre-roll 0.03 s = 3 frames, post-speech silence 0.05 s = 5 frames.
SegmenterSettings settings(double min_length = 0.1, double min_gap = 0.0) {
    return SegmenterSettings{0.03, 0.05, min_length, min_gap};
}

TEST(UtteranceSegmenter, CutsSpeechIntoUtterancesWithTheirPreRollAndTrailingSilence) {
    struct Case {
        const char* name;
        SegmenterSettings settings;
        std::string script;
        std::vector<Event> events;
        std::vector<std::size_t> frames;
        std::vector<std::int64_t> starts;
    };
    const std::vector<Case> cases = {
        // Speech opens on its second frame and takes the first one and 3 frames before it;
        // five silent frames end it and stay in it.
        {"one utterance", settings(), "......SSSSSSSSSSSS.....", {Event::started, Event::ended}, {3 + 12 + 5}, {3}},
        // Silences shorter than the post-speech silence do not end it.
        {"short pauses inside", settings(), "....SSSSSS....SSSSSS...SSSS.....",
         {Event::started, Event::ended}, {3 + 23 + 5}, {1}},
        {"two utterances", settings(), "...SSSSSSSSSSS........SSSSSSSSSSSS.....",
         {Event::started, Event::ended, Event::started, Event::ended}, {3 + 11 + 5, 3 + 12 + 5}, {0, 19}},
        // A lone speech frame (a click) opens nothing.
        {"a click", settings(), "....S....S....S.....", {}, {}, {}},
        // Speech of 5 frames (50 ms) is below a 0.1 s minimum: no final.
        {"too short", settings(0.1), "....SSSSS......", {Event::started, Event::discarded}, {}, {}},
        // The second speech starts right after the first ended: within a 0.1 s gap it cannot
        // open; past the gap it does, with its pre-roll (frames 19-22).
        {"gap between", settings(0.05, 0.1), "..SSSSSS.....SSSSSSSSSSSSSSSS.....",
         {Event::started, Event::ended, Event::started, Event::ended}, {2 + 6 + 5, 4 + 6 + 5}, {0, 19}},
        // Pre-roll at the very start takes only what there is.
        {"speech at once", settings(), "SSSSSSSSSSSS.....", {Event::started, Event::ended}, {12 + 5}, {0}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = segment(c.settings, c.script);
        EXPECT_EQ(outcome.events, c.events) << c.name;
        EXPECT_EQ(outcome.frames, c.frames) << c.name;
        EXPECT_EQ(outcome.starts, c.starts) << c.name;
    }
}

TEST(UtteranceSegmenter, FlushEndsAnOpenUtteranceAndDropFrontMovesItsStart) {
    UtteranceSegmenter segmenter(settings(0.5));
    const std::vector<float> frame(kFrame, 0.5f);
    for (const char c : std::string("...SSSS")) segmenter.push(frame, c == 'S');
    ASSERT_TRUE(segmenter.open());
    segmenter.drop_front(2 * kFrame);
    EXPECT_EQ(segmenter.start_sample(), 2 * static_cast<std::int64_t>(kFrame));
    // A stop keeps what was said, however short (the minimum length is for clicks).
    const auto rest = segmenter.flush();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), (3 + 4 - 2) * kFrame);
    EXPECT_FALSE(segmenter.open());
    EXPECT_FALSE(segmenter.flush());
}

}  // namespace
}  // namespace qm::on_device
