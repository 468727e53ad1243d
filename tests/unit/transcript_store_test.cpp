#include "backend/transcript_store.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TranscriptionResult at(std::string text, std::uint64_t recording, std::int64_t start_ms) {
    auto r = TranscriptionResult::make(text, true, "Ann");
    r.audio = AudioSpan{recording, start_ms, start_ms + 500};
    return r;
}

std::vector<std::string> texts(const TranscriptStore& store) {
    std::vector<std::string> out;
    for (const auto& r : store.snapshot()) out.push_back(r.text);
    return out;
}

// Late results of a gap go to their place in the audio of their own recording; results
// without audio times, and other recordings, keep the order of arrival.
TEST(TranscriptStoreTest, KeepsEachRecordingInAudioOrder) {
    TranscriptStore store;
    store.append(at("r1 early", 1, 0));
    store.append(at("r1 late", 1, 9000));
    store.append(at("r2 a", 2, 0));
    store.append(at("r2 d", 2, 6000));
    store.append(at("r2 b (gap)", 2, 2000));
    store.append(at("r2 c (gap)", 2, 4000));
    store.append(TranscriptionResult::make("no times", true, "Ann"));
    store.append(at("r2 e", 2, 7000));
    store.append(at("r2 same start", 2, 7000));
    EXPECT_EQ(texts(store), (std::vector<std::string>{"r1 early", "r1 late", "r2 a", "r2 b (gap)", "r2 c (gap)",
                                                      "r2 d", "no times", "r2 e", "r2 same start"}));
}

}  // namespace
}  // namespace qm
