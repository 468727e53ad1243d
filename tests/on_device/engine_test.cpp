// The on-device engine with a scripted model and scripted audio (real speech from espeak-ng,
// so the voice activity detector sees what it sees in use).
#include "on_device/realtime_transcription_engine.h"

#include "scripted_parts.h"
#include "support/eventually.h"
#include "support/speech_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

namespace qm::on_device {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAudio;
using test::ScriptedBackend;
using test::ScriptedRecogniser;

// What the callbacks received, in order.
class Received {
public:
    // Previews and finals both land here, called by the engine while the test thread polls, hence
    // the lock.
    void add(const TranscriptionResult& r) {
        std::lock_guard lock(mutex_);
        results_.push_back(r);
    }
    std::vector<TranscriptionResult> all() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    // Takes no lock of its own: all() locks and copies, and locking the mutex around that call
    // would deadlock.
    std::vector<TranscriptionResult> finals() const {
        std::vector<TranscriptionResult> out;
        for (const auto& r : all()) {
            if (r.is_final) out.push_back(r);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TranscriptionResult> results_;
};

struct Sentence {
    double start = 0, end = 0;  // seconds into the audio
};

// Sentences separated by pauses, and where each lies.
std::vector<float> sentences(const std::vector<std::string>& texts, double pause, std::vector<Sentence>& where) {
    // The audio opens with one pause and each sentence is followed by another. With a pause of 1.5
    // s the first sentence starts at sample 24000, and 24000 / 16000 gives 1.5 s.
    std::vector<float> audio = qm::test::silence(pause);
    for (const auto& text : texts) {
        const double start = audio.size() / 16000.0;
        qm::test::append(audio, qm::test::spoken(text));
        where.push_back({start, audio.size() / 16000.0});
        qm::test::append(audio, qm::test::silence(pause));
    }
    return audio;
}

// Base settings for the tests. The model names are the keys under which Harness registers its two
// recognisers. The 0.4 s of silence that ends an utterance is shorter than the pauses the tests
// put between sentences (0.8 s and more), so each pause can close one.
RealtimeEngineParams params() {
    RealtimeEngineParams p;
    p.model = "main";
    p.realtime_model = "preview";
    p.enable_realtime_transcription = true;
    p.language = "en";
    p.compute_type = "int8";
    p.device = "cpu";
    p.realtime_processing_pause = 0.5;
    p.post_speech_silence_duration = 0.4;
    p.min_length_of_recording = 0.3;
    p.pre_recording_buffer_duration = 0.2;
    p.beam_size = 5;
    p.user_name = "Ann";
    return p;
}

// Wires an engine to scripted parts and collects what it reports. The callbacks point back into
// the harness, so an engine must be destroyed first; declaring it after the harness, as the tests
// do, ensures that.
struct Harness {
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    // The two models answer different words, so a text shows which of them produced it.
    std::shared_ptr<ScriptedRecogniser> main = std::make_shared<ScriptedRecogniser>("final words");
    std::shared_ptr<ScriptedRecogniser> preview = std::make_shared<ScriptedRecogniser>("preview words");
    Received received;
    std::vector<std::string> link_errors;
    std::mutex link_mutex;

    Harness() {
        backend->models["main"] = main;
        backend->models["preview"] = preview;
    }

    std::unique_ptr<RealtimeTranscriptionEngine> engine(std::vector<float> audio, double speed,
                                                        RealtimeEngineParams p = params(),
                                                        std::optional<double> fail_after = std::nullopt) {
        EngineOptions options;
        options.models = backend;
        options.threads = 2;
        // The samples are moved into the lambda once and copied for each source it makes, so a
        // later recording would play them from the beginning again.
        options.audio = [audio = std::move(audio), speed, fail_after](std::optional<int>) {
            return std::make_unique<ScriptedAudio>(audio, speed, fail_after);
        };
        auto made = std::make_unique<RealtimeTranscriptionEngine>(p, options);
        // Both callbacks feed one list, which keeps the order between previews and finals;
        // is_final tells them apart afterwards.
        made->set_callbacks([this](const TranscriptionResult& r) { received.add(r); },
                            [this](const TranscriptionResult& r) { received.add(r); });
        made->set_link_callback([this](TranscriptionEngine::LinkEvent, const std::string& text) {
            std::lock_guard lock(link_mutex);
            link_errors.push_back(text);
        });
        return made;
    }
};

// Seconds from the start of the recording, the same scale as Sentence. The result must carry
// audio: check that before calling these.
double span_start(const TranscriptionResult& r) { return r.audio->start_ms / 1000.0; }
double span_end(const TranscriptionResult& r) { return r.audio->end_ms / 1000.0; }

TEST(OnDeviceEngine, EverySentenceIsOneFinalInOrderWithPreviewsBeforeItAndNothingInThePauses) {
    std::vector<Sentence> where;
    const auto audio = sentences({"The weather is lovely in the mountains today.",
                                  "Please bring two apples and a loaf of bread.",
                                  "We will meet again next Friday at noon."},
                                 1.5, where);
    Harness h;
    // Played at twice real time to shorten the test. Spans in the results still count in seconds
    // of audio, so they compare directly with the sentence positions.
    auto engine = h.engine(audio, 2.0);
    ASSERT_TRUE(engine->initialize());
    EXPECT_EQ(engine->device(), "cpu");
    EXPECT_EQ(engine->compute_type(), "int8");
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(qm::test::eventually([&] { return h.received.finals().size() >= 3; }, 30s));
    engine->stop_recording();

    const auto finals = h.received.finals();
    // Exactly three: a fourth would be a final made from a pause or a sentence split in two.
    ASSERT_EQ(finals.size(), 3u) << "one final per sentence, none for the pauses";
    const auto all = h.received.all();
    for (std::size_t i = 0; i < finals.size(); ++i) {
        const auto& f = finals[i];
        EXPECT_EQ(f.text, "final words");
        EXPECT_EQ(f.user_name, "Ann");
        ASSERT_TRUE(f.audio);
        // The final's audio holds its sentence, pre-roll and trailing silence included, and
        // no other sentence.
        EXPECT_LE(span_start(f), where[i].start + 0.05) << i;
        // With the 1.5 s pause the first sentence starts at 1.5 s, so its final has to start
        // between 1.0 and 1.55 s. That leaves room for the 0.2 s pre-roll and some delay in
        // detection, but not for the whole pause.
        EXPECT_GE(span_start(f), where[i].start - 0.5) << i;
        EXPECT_GE(span_end(f), where[i].end) << i;
        if (i + 1 < where.size()) {
            EXPECT_LT(span_end(f), where[i + 1].start) << i;
        }
        // Its previews came before it, and none of them after it.
        const auto at = std::find_if(all.begin(), all.end(), [&](const auto& r) {
            return r.is_final && r.audio->start_ms == f.audio->start_ms;
        });
        const auto previews_before = std::count_if(all.begin(), at, [&](const auto& r) {
            return !r.is_final && r.audio->start_ms == f.audio->start_ms;
        });
        // The range begins at the final itself, which the is_final test leaves out of the count.
        const auto previews_after = std::count_if(at, all.end(), [&](const auto& r) {
            return !r.is_final && r.audio->start_ms == f.audio->start_ms;
        });
        EXPECT_GE(previews_before, 1) << i;
        EXPECT_EQ(previews_after, 0) << i;
    }
    // Finals: beam search in the set language with the prompt; previews: greedy, no prompt.
    for (const auto& r : h.main->requests()) {
        EXPECT_EQ(r.beam_size, 5);
        EXPECT_EQ(r.language, "en");
    }
    for (const auto& r : h.preview->requests()) {
        EXPECT_EQ(r.beam_size, 1);
        EXPECT_EQ(r.initial_prompt, "");
        EXPECT_FALSE(r.temperature_fallback);
    }
}

TEST(OnDeviceEngine, NoiseReachesTheModelOnlyWhereItStartsAndMadeUpTextIsDropped) {
    std::vector<float> audio = qm::test::silence(3);
    qm::test::append(audio, qm::test::noise(6, "white", 0.1));
    qm::test::append(audio, qm::test::noise(6, "pink", 0.3));
    qm::test::append(audio, qm::test::noise(6, "brown", 0.5));
    Harness h;
    // Whatever the detector lets through, the model's made-up answer goes nowhere.
    h.main->answer = [](std::span<const float>, const RecognitionRequest&) {
        // The scores matter here, not the words: results with -0.2, 0.01 and 1.2 in the same
        // places are delivered in the tests below.
        return Recognition{"Thank you.", -0.9, 0.5, 1.0, {}};
    };
    // The preview model gives the same answer, so neither path may let the text through.
    h.preview->answer = h.main->answer;
    auto engine = h.engine(audio, 4.0);
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    // Nothing is expected to arrive, so there is no event to wait for and the test sleeps through
    // the playing time: 3 + 3 x 6 = 21 s of audio at four times the speed is 5.25 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(audio.size() / 16000.0 / 4.0 * 1000)));
    engine->stop_recording();
    EXPECT_TRUE(h.received.all().empty());
    // WebRTC's detector alone calls the pink and brown noise speech nearly throughout (12 s);
    // with the noise floor, a second or so where a noise starts or swells reaches the model
    // (each pass with its pre-roll and trailing silence: 3-6 s in all, measured).
    EXPECT_LE(h.main->audio_seconds(), 8.0) << h.main->calls() << " passes";
}

TEST(OnDeviceEngine, AStopInMidSentenceDeliversThatSentenceBeforeItReturns) {
    std::vector<float> audio = qm::test::silence(0.5);
    qm::test::append(audio, qm::test::spoken("This sentence goes on for quite a while, and it is cut off before its end."));
    Harness h;
    auto engine = h.engine(audio, 1.0);
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    // The preview proves that the utterance is open before the stop. Stopping earlier could find
    // no speech and give no final.
    ASSERT_TRUE(qm::test::eventually([&] { return !h.received.all().empty(); }, 10s)) << "a preview while speaking";
    ASSERT_TRUE(h.received.finals().empty());
    // Set only now and only on the final model, so it slows the pass that the stop has to wait
    // for.
    h.main->fixed_delay = 300ms;  // a final that takes a moment
    const auto began = std::chrono::steady_clock::now();
    engine->stop_recording();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // Read without polling: the final has to be there by the time stop_recording returns.
    const auto finals = h.received.finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].text, "final words");
    const auto count = h.received.all().size();
    // Longer than no time at all on purpose: a result still under way in another thread would
    // raise the count during this wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.received.all().size(), count) << "nothing after the stop";
}

TEST(OnDeviceEngine, AMachineTooSlowForItsModelsGetsEveryFinalLateAndInOrderAndNoPreviews) {
    std::vector<Sentence> where;
    const auto audio = sentences({"One sentence here.", "Another one follows.", "A third one now.",
                                  "And the fourth one."},
                                 0.8, where);
    Harness h;
    // Each second of audio costs 1.6 s of work while the audio plays in real time, so the backlog
    // grows: a 2 s utterance takes 3.2 s to recognise.
    h.main->seconds_per_audio_second = 1.6;
    int passes = 0;
    // Numbers the passes as they run. Finding "final 1" to "final 4" in their places later shows
    // one pass for each final, with none skipped, repeated or swapped.
    h.main->answer = [&](std::span<const float>, const RecognitionRequest&) {
        return Recognition{"final " + std::to_string(++passes), -0.2, 0.01, 1.2, {}};
    };
    auto engine = h.engine(audio, 1.0);
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    // Two finals first, so that the engine has finished passes from which to measure its speed.
    ASSERT_TRUE(qm::test::eventually([&] { return h.received.finals().size() >= 2; }, 30s));
    const auto status = engine->local_recogniser();
    ASSERT_TRUE(status);
    EXPECT_GT(status->real_time_factor, 1.0);
    const auto previews_so_far = h.main->calls() + h.preview->calls();
    // The longer limit allows for the backlog that the slow model has built up by now.
    ASSERT_TRUE(qm::test::eventually([&] { return h.received.finals().size() >= 4; }, 60s));
    engine->stop_recording();
    const auto finals = h.received.finals();
    ASSERT_EQ(finals.size(), 4u);
    for (std::size_t i = 0; i < finals.size(); ++i) EXPECT_EQ(finals[i].text, "final " + std::to_string(i + 1));
    EXPECT_LE(h.preview->calls(), previews_so_far) << "no previews once the machine is known to be too slow";
}

TEST(OnDeviceEngine, AMicrophoneThatFailsMidRecordingEndsItLikeALostLinkKeepingTheLastWords) {
    std::vector<float> audio = qm::test::silence(0.5);
    qm::test::append(audio, qm::test::spoken("The microphone cable is pulled out right in the middle of this."));
    Harness h;
    // The last argument makes the source fail after 2 s, which is in the middle of the sentence.
    auto engine = h.engine(audio, 1.0, params(), 2.0);
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    // The error and the final are waited for separately, since the final of the cut sentence may
    // come after the error is reported.
    ASSERT_TRUE(qm::test::eventually([&] {
        std::lock_guard lock(h.link_mutex);
        return !h.link_errors.empty();
    }, 15s));
    {
        std::lock_guard lock(h.link_mutex);
        EXPECT_EQ(h.link_errors.front(), "Microphone error: the device is gone");
    }
    ASSERT_TRUE(qm::test::eventually([&] { return h.received.finals().size() == 1; }, 10s));
    engine->stop_recording();

    // A device that cannot open fails the start with the cloud engine's wording.
    Harness refused;
    // Built without the harness's engine(), because the source must be told to refuse before the
    // engine receives it.
    EngineOptions options;
    options.models = refused.backend;
    options.audio = [](std::optional<int>) {
        auto source = std::make_unique<ScriptedAudio>(std::vector<float>{}, 1.0);
        source->fail_to_open = true;
        return source;
    };
    RealtimeTranscriptionEngine failing(params(), options);
    // Initialising loads the models and succeeds even so; the device is only opened by the start,
    // which is where the failure shows.
    ASSERT_TRUE(failing.initialize());
    EXPECT_FALSE(failing.start_recording());
    EXPECT_EQ(failing._last_error(), "Audio stream error: Unanticipated host error");
}

TEST(OnDeviceEngine, InitializeReportsTheDownloadAtMostTwiceASecondAndAStopEndsIt) {
    Harness h;
    h.backend->endless_download = "main";
    auto engine = h.engine({}, 1.0);
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> messages;
    std::mutex mutex;
    engine->set_progress_callback([&](const std::string& m) {
        std::lock_guard lock(mutex);
        messages.emplace_back(std::chrono::steady_clock::now(), m);
    });
    std::optional<std::string> failure;
    // initialize() blocks for as long as the download runs, so it gets its own thread. The
    // exception has to be caught in there: one leaving a thread function ends the whole program.
    std::thread init([&] {
        try {
            engine->initialize();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // At one report per half second, 1.6 s has room for reports at about 0, 0.5, 1.0 and 1.5 s.
    // The checks below accept three to five.
    std::this_thread::sleep_for(1600ms);
    const auto stopped = std::chrono::steady_clock::now();
    engine->stop();
    // Returns only once initialize() has ended, so the time measured next covers the whole
    // cancellation, and failure can be read without a lock.
    init.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_FALSE(engine->is_ready());
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("cancelled"), std::string::npos) << *failure;
    std::lock_guard lock(mutex);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_LE(messages.size(), 5u);
    // The first report comes at 0%, so a user sees the download from its beginning.
    EXPECT_EQ(messages[0].second, "Downloading speech model main: 0% (0 of 290 MB)");
    EXPECT_NE(messages.back().second.find("% ("), std::string::npos);
    for (std::size_t i = 1; i < messages.size(); ++i) {
        // Reports are to be 500 ms apart; 50 ms is allowed for timing jitter.
        EXPECT_GE(messages[i].first - messages[i - 1].first, 450ms);
    }
}

TEST(OnDeviceEngine, AnEnglishOnlyPreviewModelMissingFromTheHubIsReplacedByItsSiblingWithEnglishForced) {
    Harness h;
    h.backend->not_on_hub = {"tiny.en"};
    // The replacement is the harness's own preview recogniser, so its requests can be inspected
    // below.
    h.backend->models["tiny"] = h.preview;
    auto p = params();
    p.realtime_model = "tiny.en";
    p.language = "de";
    std::vector<float> audio = qm::test::silence(0.5);
    qm::test::append(audio, qm::test::spoken("Guten Morgen, wie geht es dir heute?", "de"));
    qm::test::append(audio, qm::test::silence(1.0));
    auto engine = h.engine(audio, 2.0, p);
    std::vector<std::string> messages;
    engine->set_progress_callback([&](const std::string& m) { messages.push_back(m); });
    ASSERT_TRUE(engine->initialize());
    // The exact list also shows that no loading message names tiny.en, the model that was asked
    // for.
    EXPECT_EQ(messages, (std::vector<std::string>{"Loading speech model main...", "Loading speech model tiny..."}));
    EXPECT_EQ(engine->local_recogniser()->realtime_model, "tiny");
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(qm::test::eventually([&] { return h.received.finals().size() == 1; }, 20s));
    engine->stop_recording();
    // Without this the loop over the preview requests would pass with nothing to check.
    ASSERT_GE(h.preview->calls(), 1);
    // The replacement could understand German but is asked for English, as the model it stands in
    // for would be. The finals keep the language of the settings.
    for (const auto& r : h.preview->requests()) EXPECT_EQ(r.language, "en");
    for (const auto& r : h.main->requests()) EXPECT_EQ(r.language, "de");
}

TEST(OnDeviceEngine, AModelThatCannotBeFetchedSaysWhatFailedAndWhatToDo) {
    Harness h;
    // The backend no longer knows the name, so fetching it fails.
    h.backend->models.erase("main");
    auto engine = h.engine({}, 1.0);
    try {
        engine->initialize();
        // Reached only if nothing was thrown; FAIL records the failure and returns from the test.
        FAIL() << "initialize succeeded";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Model main could not be fetched"), std::string::npos) << what;
        EXPECT_NE(what.find("choose a cloud mode"), std::string::npos) << what;
        EXPECT_NE(what.find("set transcription.model to that folder"), std::string::npos) << what;
    }
    EXPECT_FALSE(engine->is_ready());
    // After a failed initialisation a start is refused with false, not with an exception.
    EXPECT_FALSE(engine->start_recording());
}

TEST(OnDeviceEngine, VocabularyTermsAndTheInitialPromptReachTheFinalsOfTheNextRecording) {
    Harness h;
    auto p = params();
    p.initial_prompt = "A stream about boats.";
    std::vector<float> audio = qm::test::silence(0.5);
    qm::test::append(audio, qm::test::spoken("Hello from the harbour."));
    qm::test::append(audio, qm::test::silence(1.0));
    auto engine = h.engine(audio, 2.0, p);
    // Given before the recording starts, as the terms apply from the next recording on.
    engine->set_vocabulary(RecognitionVocabulary{{"Quillmere", "Tarnwick"}, false});
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    ASSERT_TRUE(qm::test::eventually([&] { return h.received.finals().size() == 1; }, 20s));
    engine->stop_recording();
    ASSERT_FALSE(h.main->requests().empty());
    // The set prompt comes first, then a space and the terms joined by commas and closed with a
    // full stop.
    EXPECT_EQ(h.main->requests().back().initial_prompt, "A stream about boats. Quillmere, Tarnwick.");
}

}  // namespace
}  // namespace qm::on_device

namespace qm::on_device {
namespace {

// A speaker who never pauses: 24 s of speech. The scripted model finds where the audio it is
// given lies in the recording (the samples arrive unchanged) and answers the words spoken
// there, as if each word took an equal share of the speech.
TEST(OnDeviceEngine, ALongUtteranceIsCommittedInPiecesWithEveryWordOnceAndInOrder) {
    std::vector<std::string> words;
    for (int i = 1; i <= 60; ++i) words.push_back("word" + std::to_string(i));
    std::vector<float> audio = qm::test::silence(0.5);
    std::vector<float> speech;
    // Checked again after each trim, so at least 24 x 16000 = 384000 samples of speech remain.
    while (speech.size() < 24 * 16000) {
        qm::test::append(speech, qm::test::spoken("and so the story goes on and on without a single pause"));
        // espeak-ng pads its clips: keep the voice continuous.
        while (!speech.empty() && std::abs(speech.back()) < 0.001f) speech.pop_back();
    }
    // The clip repeats: an inaudible pattern makes every stretch of it unique.
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] += 1e-6f * static_cast<float>((i * 2654435761u) % 997);
    // The 0.5 has to equal the silence put in front of the speech, or the words would be placed at
    // the wrong times.
    const double speech_start = 0.5, speech_seconds = speech.size() / 16000.0;
    qm::test::append(audio, speech);
    qm::test::append(audio, qm::test::silence(2.0));

    Harness h;
    h.main->answer = [&](std::span<const float> samples, const RecognitionRequest&) {
        // Where the samples start in the recording: the first non-silent stretch matched.
        std::size_t from = 0;
        while (from + 64 < samples.size() && std::abs(samples[from]) < 0.01f) ++from;
        std::size_t at = 0;
        const auto found = std::search(audio.begin(), audio.end(), samples.begin() + from, samples.begin() + from + 64);
        // Steps back over the skipped silence to where the given audio begins. If the match is at
        // sample 11200 and 3200 were skipped, it begins at 8000, which is 0.5 s.
        if (found != audio.end()) at = static_cast<std::size_t>(found - audio.begin()) - from;
        const double begin = at / 16000.0, end = (at + samples.size()) / 16000.0;
        std::string text;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // With exactly 24 s of speech each word would last 0.4 s: word1 from 0.5 to 0.9 s and
            // word60 from 24.1 to 24.5 s.
            const double word_start = speech_start + speech_seconds * i / words.size();
            const double word_end = speech_start + speech_seconds * (i + 1) / words.size();
            // A word counts only if it lies wholly inside the audio, with 0.05 s of tolerance at
            // the start. One cut off at the end is left out, so the engine has to present it again
            // in a later pass or it will be missing.
            if (word_end <= end && word_start >= begin - 0.05) text += (text.empty() ? "" : " ") + words[i];
        }
        return Recognition{text, -0.2, 0.01, 1.2, {}};
    };
    auto p = params();
    // Previews play no part in committing the text, so the test leaves them out.
    p.enable_realtime_transcription = false;
    auto engine = h.engine(audio, 2.0, p);
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->start_recording());
    // The last word marks the end; how many finals come before it is left open.
    ASSERT_TRUE(qm::test::eventually([&] {
        const auto finals = h.received.finals();
        return !finals.empty() && finals.back().text.find("word60") != std::string::npos;
    }, 40s));
    engine->stop_recording();
    const auto finals = h.received.finals();
    ASSERT_GE(finals.size(), 2u) << "committed in pieces";
    // For 24 s of speech the limit is 22.5 s, so a first piece that reached to the end of the
    // speech would fail.
    EXPECT_LT(span_end(finals.front()), speech_start + speech_seconds - 2.0) << "the first piece came while speaking";
    std::vector<std::string> heard;
    for (const auto& f : finals) {
        std::istringstream in(f.text);
        for (std::string w; in >> w;) heard.push_back(w);
    }
    // Compares the whole sequence, so a word lost, doubled or swapped where two pieces meet fails
    // the test.
    EXPECT_EQ(heard, words);
}

}  // namespace
}  // namespace qm::on_device
