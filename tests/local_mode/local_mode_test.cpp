// Local mode through the program: the virtual microphone, espeak-ng speech and
// openai/whisper-tiny from the hub (through the shared test cache) as both models.
#include "local_backend.h"

#include "support/display_feed_client.h"
#include "support/eventually.h"
#include "support/speech_audio.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every message of the control channel, collected on a thread of its own.
class ControlMessages {
public:
    explicit ControlMessages(int port) : client_(port, "/ws/control") {
        reader_ = std::thread([this] {
            while (!stop_) {
                const auto text = client_.read(200ms);
                if (!text) continue;
                std::lock_guard lock(mutex_);
                messages_.push_back(Json::parse(*text));
            }
        });
    }
    ~ControlMessages() {
        stop_ = true;
        reader_.join();
    }
    std::vector<Json> of_type(const std::string& type) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& m : messages_) {
            if (m["type"] == type) out.push_back(m);
        }
        return out;
    }
    std::vector<Json> all() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    FeedClient client_;
    mutable std::mutex mutex_;
    std::vector<Json> messages_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

const std::vector<std::string> kSentences = {
    "Please bring two apples and a loaf of bread.",
    "The children are playing football in the park.",
    "My sister plays the piano every Sunday afternoon.",
};

std::filesystem::path write_audio(const std::filesystem::path& dir, const std::vector<float>& audio) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "speech.wav";
    write_wav(file, audio);
    return file;
}

// Whisper-tiny with 5 beams gets each of these sentences word for word when it hears the
// whole clip at once (measured); tiny misses a word in ten on espeak-ng's voice in general.
// The streamed final cuts the utterance itself (pre-roll, trailing silence), which may cost
// a word at an edge: a sentence may lose two of its 8-9 words, the three together one in
// seven. A pipeline that cut sentences apart or merged them fails either bound.
constexpr double kSentenceWer = 0.25;
constexpr double kTotalWer = 0.15;

TEST(LocalMode, ANewInstallationCaptionsEachSentenceOnceInOrderOnEveryConsumer) {
    std::vector<float> audio = silence(1.5);
    for (const auto& sentence : kSentences) {
        append(audio, spoken(sentence));
        append(audio, silence(2.5));
    }
    append(audio, silence(3.0));
    TempDir dir;
    LocalModeOptions options;
    options.audio = write_audio(dir.path(), audio);
    LocalBackend local(options);

    // Initializing (with the download's progress when the cache lacked the model), loading,
    // then ready on the CPU in int8, the default compute type.
    const auto ready = local.wait_for_state("ready");
    ASSERT_TRUE(ready) << "no ready state";
    EXPECT_EQ(*ready, "Ready | Device: CPU (int8)");
    const std::regex progress(R"(Downloading speech model tiny(: \d+% \(\d+ of \d+ MB\)|\.\.\.))");
    bool loading = false;
    for (const auto& [state, message] : local.states()) {
        if (state == "ready") break;
        EXPECT_EQ(state, "initializing") << message;
        if (message.rfind("Downloading", 0) == 0) {
            EXPECT_TRUE(std::regex_match(message, progress)) << message;
        }
        loading = loading || message == "Loading speech model tiny...";
    }
    EXPECT_TRUE(loading);
    auto& backend = local.backend();
    const Json status = backend.get("/api/status").json();
    EXPECT_EQ(status["remote_mode"], "local");
    EXPECT_EQ(status["is_cloud_only"], false);
    EXPECT_EQ(status["engine_device"], "CPU (int8)");
    EXPECT_EQ(status["local_recogniser"]["model"], "tiny");
    EXPECT_EQ(status["local_recogniser"]["compute_type"], "int8");
    EXPECT_EQ(backend.get("/api/compute-devices").body,
              R"({"devices":[{"id":"auto","name":"Auto-detect"},{"id":"cpu","name":"CPU"}]})");

    ControlMessages control(backend.api_port());
    FeedClient page(backend.obs_port());
    ASSERT_EQ(backend.post("/api/start").status, 200u);
    ASSERT_TRUE(eventually([&] { return control.of_type("transcription").size() >= kSentences.size(); }, 90s))
        << backend.process().stderr_text();
    std::this_thread::sleep_for(2s);  // nothing more comes for the trailing silence
    ASSERT_EQ(backend.post("/api/stop").status, 200u);

    // Control channel: previews, then the sentence's final; none after the last final.
    std::vector<std::string> finals;
    std::size_t previews_since_final = 0;
    for (const auto& m : control.all()) {
        if (m["type"] == "preview") {
            ++previews_since_final;
        } else if (m["type"] == "transcription") {
            EXPECT_GE(previews_since_final, 1u) << "no preview before \"" << m["text"] << "\"";
            previews_since_final = 0;
            finals.push_back(m["text"]);
        }
    }
    EXPECT_EQ(previews_since_final, 0u) << "a preview after the last final";
    ASSERT_EQ(finals.size(), kSentences.size()) << ::testing::PrintToString(finals);
    double errors = 0, words = 0;
    for (std::size_t i = 0; i < finals.size(); ++i) {
        const double wer = word_error_rate(kSentences[i], finals[i]);
        EXPECT_LE(wer, kSentenceWer) << kSentences[i] << " | " << finals[i];
        const auto said = std::count(kSentences[i].begin(), kSentences[i].end(), ' ') + 1;
        errors += wer * said;
        words += said;
    }
    EXPECT_LE(errors / words, kTotalWer);

    // The page got the same finals (and previews before them).
    std::vector<std::string> page_finals;
    for (int i = 0; i < 200 && page_finals.size() < finals.size(); ++i) {
        const auto frame = page.read(2s);
        if (!frame) break;
        const Json caption = Json::parse(*frame);
        if (caption.contains("text") && !caption.value("is_preview", false)) page_finals.push_back(caption["text"]);
    }
    EXPECT_EQ(page_finals, finals);
    // The transcript and an exported SRT hold them, in order.
    std::vector<std::string> stored;
    const Json transcript = backend.get("/api/transcriptions").json();
    for (const auto& item : transcript["items"]) stored.push_back(item["text"]);
    EXPECT_EQ(stored, finals);
    // The SRT: one cue per final, numbered, placed where its sentence was spoken; its lines
    // are wrapped, so its text is compared with line breaks as blanks.
    const std::string srt = backend.get("/api/transcriptions/export?format=srt").body;
    std::istringstream cues(srt);
    std::vector<std::string> cue_texts;
    std::string line, text;
    int expected_number = 1;
    while (std::getline(cues, line)) {
        if (line.empty()) {
            if (!text.empty()) cue_texts.push_back(text);
            text.clear();
        } else if (line == std::to_string(expected_number) && text.empty()) {
            ++expected_number;
        } else if (line.find(" --> ") == std::string::npos) {
            text += (text.empty() ? "" : " ") + line;
        }
    }
    if (!text.empty()) cue_texts.push_back(text);
    EXPECT_EQ(cue_texts, finals) << srt;
    EXPECT_EQ(backend.terminate(), 0);
}

TEST(LocalMode, MinutesOfSilenceAndNoiseGiveNoCaption) {
    // Two minutes of audio at four times real time: silence, white, pink and brown noise.
    std::vector<float> audio = silence(30);
    append(audio, noise(30, "white", 0.1));
    append(audio, noise(30, "pink", 0.3));
    append(audio, noise(30, "brown", 0.5));
    TempDir dir;
    LocalModeOptions options;
    options.audio = write_audio(dir.path(), audio);
    options.mic_args = {"--speed", "4"};
    LocalBackend local(options);
    ASSERT_TRUE(local.wait_for_state("ready"));
    auto& backend = local.backend();
    ControlMessages control(backend.api_port());
    ASSERT_EQ(backend.post("/api/start").status, 200u);
    std::this_thread::sleep_for(31s);
    ASSERT_EQ(backend.post("/api/stop").status, 200u);
    EXPECT_TRUE(control.of_type("transcription").empty()) << control.of_type("transcription").front().dump();
    EXPECT_TRUE(control.of_type("preview").empty()) << control.of_type("preview").front().dump();
    EXPECT_EQ(backend.get("/api/transcriptions").json()["count"], 0);
    EXPECT_EQ(backend.terminate(), 0);
}

TEST(LocalMode, AStopInMidSentenceHasThatSentenceInTheTranscriptWhenTheStopAnswers) {
    std::vector<float> audio = silence(1.0);
    append(audio, spoken("My sister plays the piano every Sunday afternoon, and my brother listens from the "
                         "garden while he reads the newspaper."));
    TempDir dir;
    LocalModeOptions options;
    options.audio = write_audio(dir.path(), audio);
    LocalBackend local(options);
    ASSERT_TRUE(local.wait_for_state("ready"));
    auto& backend = local.backend();
    ControlMessages control(backend.api_port());
    ASSERT_EQ(backend.post("/api/start").status, 200u);
    // Stopped while the sentence is still being spoken (its previews show it).
    ASSERT_TRUE(eventually([&] { return control.of_type("preview").size() >= 2; }, 20s))
        << backend.process().stderr_text();
    ASSERT_TRUE(control.of_type("transcription").empty());
    ASSERT_EQ(backend.post("/api/stop").status, 200u);
    const Json transcript = backend.get("/api/transcriptions").json();
    ASSERT_EQ(transcript["count"], 1) << transcript.dump();
    const std::string text = transcript["items"][0]["text"];
    EXPECT_NE(text.find("piano"), std::string::npos) << text;
    EXPECT_EQ(control.of_type("transcription").size(), 1u);
    EXPECT_EQ(backend.terminate(), 0);
}

TEST(LocalMode, VocabularyTermsSpellANameTheModelOtherwiseMisspells) {
    std::vector<float> audio = silence(1.0);
    append(audio, spoken("Tonight I am talking with Quillmere about the new release."));
    append(audio, silence(3.0));
    TempDir dir;
    const auto file = write_audio(dir.path(), audio);
    std::map<bool, std::string> heard;
    for (const bool with_terms : {false, true}) {
        LocalModeOptions options;
        options.audio = file;
        if (with_terms) options.extra_settings = "vocabulary:\n  terms:\n    - Quillmere\n";
        LocalBackend local(options);
        ASSERT_TRUE(local.wait_for_state("ready"));
        auto& backend = local.backend();
        ControlMessages control(backend.api_port());
        ASSERT_EQ(backend.post("/api/start").status, 200u);
        ASSERT_TRUE(eventually([&] { return !control.of_type("transcription").empty(); }, 30s));
        backend.post("/api/stop");
        heard[with_terms] = control.of_type("transcription").front()["text"];
        EXPECT_EQ(backend.terminate(), 0);
    }
    EXPECT_EQ(heard[false].find("Quillmere"), std::string::npos) << heard[false];
    EXPECT_NE(heard[true].find("Quillmere"), std::string::npos) << heard[true];
}

}  // namespace
}  // namespace qm::test
