// The executable, streaming the virtual microphone to the fake recogniser with live caption
// files on, killed in the middle of the recording: both files still read, in ffmpeg and in
// Chromium, with every cue but the one held back.
#include "captions/caption_format.h"
#include "captions/cue_builder.h"

#include "caption_readers.h"
#include "support/serving_backend.h"
#include "support/eventually.h"
#include "support/fake_recognizer.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using captions::Cue;

// A final "Results" message with the recogniser's own times.
std::string timed_final(const captions::TimedText& f) {
    return nlohmann::json{{"type", "Results"},
                          {"channel", {{"alternatives", {{{"transcript", f.text}}}}}},
                          {"is_final", true},
                          {"start", f.start_ms / 1000.0},
                          {"duration", (f.end_ms - f.start_ms) / 1000.0}}
        .dump();
}

std::string joined(const std::vector<std::string>& lines, bool escape) {
    std::string out;
    for (const auto& line : lines)
        out += (out.empty() ? "" : "\n") + (escape ? captions::vtt_escape(line) : line);
    return out;
}

TEST(LiveCaptionFilesKill, SigkillLeavesFilesBothReadersReadWithAllButTheLastCue) {
    FakeRecognizer fake;
    TempDir out;
    const fs::path dir = out.path() / "captions";
    Backend::Options options;
    options.settings_yaml = recording_settings(fake.base_url(), dir);
    auto backend = start_serving_backend(options);
    ASSERT_EQ(backend->post("/api/start").status, 200);
    // The engine places a final only within the audio it has sent: let it send past the last.
    ASSERT_TRUE(fake.wait_for_connections([](const std::vector<FakeConnection>& c) {
        return !c.empty() && c[0].audio_samples >= 11 * 16000;
    }, 20s));

    const std::vector<captions::TimedText> finals{
        {250, 1900, "Welcome back to the stream, everyone."},
        {2100, 2600, "Quick one & <b>bold</b>."},
        {3000, 9000,
         "Today we look at caption files, why they matter for every recording, and how both "
         "formats keep their cues apart --> cleanly."},
        {9400, 10400, "Grüße — 東京 too."},
    };
    for (const auto& f : finals) fake.send_text(timed_final(f));

    // Everything but the held-back cue reaches the files; then the process dies at once.
    const auto all_cues = captions::build_cues(finals);
    const std::vector<Cue> written(all_cues.begin(), all_cues.end() - 1);
    ASSERT_GE(written.size(), 4u);
    fs::path srt, vtt;
    ASSERT_TRUE(eventually([&] {
        if (!fs::exists(dir)) return false;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".srt") srt = entry.path();
            if (entry.path().extension() == ".vtt") vtt = entry.path();
        }
        return !srt.empty() && read_all(srt) == captions::write_srt(written);
    })) << read_all(srt);
    backend->process().signal(SIGKILL);
    ASSERT_EQ(backend->process().wait_exit(10s), -SIGKILL);
    EXPECT_EQ(read_all(vtt), captions::write_vtt(written));

    std::vector<ReadCue> want_srt, want_vtt, want_chromium;
    for (const auto& cue : written) {
        want_srt.push_back({cue.start_ms, cue.end_ms, joined(cue.lines, false), ""});
        want_vtt.push_back({cue.start_ms, cue.end_ms, joined(cue.lines, true), ""});
        want_chromium.push_back({cue.start_ms, cue.end_ms, joined(cue.lines, true), joined(cue.lines, false)});
    }
    EXPECT_EQ(ffmpeg_cues(srt), want_srt);
    EXPECT_EQ(ffmpeg_cues(vtt), want_vtt);
    const auto chromium = chromium_cues({vtt});
    ASSERT_EQ(chromium.size(), 1u);
    EXPECT_EQ(chromium[0], want_chromium);
}

}  // namespace
}  // namespace qm::test
