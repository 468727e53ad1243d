// The executable transcribing into a recogniser that drops the connection in the middle of a
// recording: the exported captions are one continuous time line, the gap's words included.
#include "caption_readers.h"
#include "support/serving_backend.h"
#include "support/eventually.h"
#include "support/fake_recognizer.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kSlotMs = 1000 / kSlotsPerSecond;

TEST(CaptionTimelineEndToEnd, ReconnectInTheMiddleGivesOneGapFreeTimeLine) {
    FakeRecognizerOptions options;
    options.transcribe = true;
    FakeRecognizer fake(options);
    Backend::Options backend_options;
    backend_options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: k\n  backfill_speed: 10.0\n"
                                    "  deepgram_url: \"" + fake.base_url() + "\"\n";
    auto backend = start_serving_backend(backend_options);
    ASSERT_EQ(backend->post("/api/start").status, 200);
    ASSERT_TRUE(fake.wait_for_audio(1, 2.6));
    fake.drop_connection(1);
    // The live connection (2) goes on; the gap is transcribed beside it (3) and closed.
    ASSERT_TRUE(fake.wait_for_connections([](const std::vector<FakeConnection>& c) {
        return c.size() >= 3 && !c[2].open && c[1].audio_samples > 2 * 16000;
    }, 30s));
    ASSERT_EQ(backend->post("/api/stop").status, 200);
    const auto gap = fake.connections().at(2).finals_sent;
    ASSERT_FALSE(gap.empty());

    const auto answer = backend->get("/api/transcriptions/export?format=srt");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.at("content-type"), "application/x-subrip; charset=utf-8");
    TempDir dir;
    write_all(dir.path() / "export.srt", answer.body);
    const auto cues = ffmpeg_cues(dir.path() / "export.srt");
    ASSERT_TRUE(cues);
    ASSERT_GE(cues->size(), 4u);

    // Each cue is one final "audio A-B", at the time of its slots in the recording; every
    // slot is in one cue, and each cue ends where the next begins: no gap, no overlap.
    int next_slot = 0;
    for (std::size_t i = 0; i < cues->size(); ++i) {
        const auto& cue = (*cues)[i];
        const auto [first, last] = slots_of(cue.text);
        EXPECT_EQ(first, next_slot) << cue.text;
        EXPECT_EQ(cue.start_ms, first * kSlotMs) << cue.text;
        if (i + 1 < cues->size()) EXPECT_EQ(cue.end_ms, (*cues)[i + 1].start_ms) << cue.text;
        else EXPECT_GE(cue.end_ms, (last + 1) * kSlotMs);
        next_slot = last + 1;
    }
    EXPECT_GE(next_slot, 4 * kSlotsPerSecond);
    for (const auto& text : gap) {
        EXPECT_TRUE(std::any_of(cues->begin(), cues->end(), [&](const ReadCue& c) { return c.text == text; }))
            << "the gap's " << text << " is missing";
    }
}

// A recording that ends because the engine gave up (the key refused at the reconnect) still
// completes its live caption files: they hold every final, as the export does.
TEST(CaptionTimelineEndToEnd, GivingUpCompletesTheLiveFiles) {
    FakeRecognizerOptions options;
    options.transcribe = true;
    FakeRecognizer fake(options);
    TempDir out;
    Backend::Options backend_options;
    backend_options.settings_yaml = recording_settings(fake.base_url(), out.path());
    auto backend = start_serving_backend(backend_options);
    ASSERT_EQ(backend->post("/api/start").status, 200);
    ASSERT_TRUE(fake.wait_for_audio(1, 3.2));
    fake.refuse_upgrades(401, 1000);
    fake.drop_connection(1);
    ASSERT_TRUE(eventually([&] { return backend->get("/api/status").json()["is_transcribing"] == false; }))
        << "the recording never stopped";
    ASSERT_GE(backend->get("/api/transcriptions").json()["count"].get<int>(), 2);
    for (const char* format : {"srt", "vtt"}) {
        std::filesystem::path file;
        for (const auto& entry : std::filesystem::directory_iterator(out.path()))
            if (entry.path().extension() == std::string(".") + format) file = entry.path();
        ASSERT_FALSE(file.empty()) << format;
        EXPECT_EQ(read_all(file), backend->get(std::string("/api/transcriptions/export?format=") + format).body);
    }
}

}  // namespace
}  // namespace qm::test
