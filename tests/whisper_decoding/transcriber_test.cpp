/*
 * Runs the transcriber without real weights: a fake speech model hands out decoder runners whose
 * probabilities depend only on the window and on the last token of the context, so the expected
 * text, language and scores can be worked out by hand. The tests build the fake over a synthetic
 * model folder, pass it to a Transcriber with that folder's tokenizer and config, and check the
 * returned transcription, what reached the fake, or both. The fake counts windows across calls, so
 * a second transcription on one fake carries on in its word list.
 */
#include "whisper/transcriber.h"

#include <gtest/gtest.h>

#include "model_files.h"
#include "scripted_runner.h"
#include "whisper/generation_config.h"
#include "whisper/speech_model.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

using test::distribution;

// A model whose windows each say one scripted word, or nothing for a silent window (all
// samples zero). Records the windows and what each decoder was started with.
class FakeSpeechModel : public SpeechModel {
public:
    FakeSpeechModel(const test::SyntheticModel& model, std::vector<std::string> words, std::string language = "<|en|>")
        : _model(model), _words(std::move(words)), _language(std::move(language)) {}

    // Picks the word by the number of windows encoded so far and repeats the last one once the
    // list runs out: with one word, the third window uses index min(2, 0) = 0. The runner's lambda
    // copies the ids and the silent flag, not the samples, which are only borrowed for this call.
    std::unique_ptr<DecoderRunner> encode(std::span<const float> samples) override {
        window_sizes.push_back(samples.size());
        const bool silent = std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0; });
        const int word = _model.id(_words.at(std::min(window_sizes.size() - 1, _words.size() - 1)));
        const int eos = _model.id("<|endoftext|>"), sot = _model.id("<|startoftranscript|>");
        const int nospeech = _model.id("<|nospeech|>"), lang = _model.id(_language), v = _model.vocab_size();
        auto runner = std::make_unique<test::ScriptedRunner>(v, [=](std::span<const int> context) {
            if (context.back() == sot) {
                return distribution(v, {{lang, silent ? 0.05 : 0.9}, {nospeech, silent ? 0.9 : 0.05}});
            }
            if (silent) return distribution(v, {{word, 0.1}, {eos, 0.1}});
            if (context.back() == word) return distribution(v, {{eos, 0.99}});
            return distribution(v, {{word, 0.99}});
        });
        return runner;
    }

    std::vector<std::size_t> window_sizes;

private:
    // Held by reference, so the synthetic model has to outlive the fake.
    const test::SyntheticModel& _model;
    std::vector<std::string> _words;
    std::string _language;
};

// Members are built in declaration order: tok reads model's folder, and config needs both. Moving
// model or tok below config would use an object that does not exist yet.
class TranscriberTest : public ::testing::Test {
protected:
    TranscriberTest() : tok(Tokenizer::load(model.folder())), config(GenerationConfig::load(model.folder(), tok)) {}

    std::vector<float> audio(double seconds, float level = 0.1f) const {
        return std::vector<float>(static_cast<std::size_t>(seconds * Transcriber::sample_rate), level);
    }
    int id(const std::string& t) const { return model.id(t); }

    test::SyntheticModel model;
    Tokenizer tok;
    GenerationConfig config;
};

// 70 s at 16000 samples a second is 1,120,000 samples: two full windows of 480,000 and a rest of
// 160,000, which reaches the model at its own length.
TEST_F(TranscriberTest, LongAudioGoesInThirtySecondWindowsEachPromptedByTheTextBefore) {
    FakeSpeechModel speech(model, {" yes", " no", " cat"});
    Transcriber transcriber(speech, tok, config);
    TranscribeOptions options;
    options.initial_prompt = "the";
    const Transcription t = transcriber.transcribe(audio(70), options);
    EXPECT_EQ(speech.window_sizes, (std::vector<std::size_t>{480000, 480000, 160000}));
    EXPECT_EQ(t.text, "yes no cat");
    EXPECT_EQ(t.tokens, (std::vector<int>{id(" yes"), id(" no"), id(" cat")}));
    EXPECT_EQ(t.language, "en");
    ASSERT_EQ(t.windows.size(), 3u);
    // One log(0.99) shared over two tokens is about -0.005. The tolerance of 0.001 is tight enough
    // to tell it from log(0.99) itself, about -0.010.
    EXPECT_NEAR(t.avg_logprob, std::log(0.99) / 2, 1e-3);
    EXPECT_EQ(t.temperature, 0.0);
    EXPECT_NEAR(t.timing.audio_seconds, 70.0, 1e-9);
    // One step per window: the prefix already yields the word, one step feeds the word back, and
    // the answer to that is the end token.
    EXPECT_EQ(t.timing.decoder_steps, 3);
}

TEST_F(TranscriberTest, WindowsSeeTheInitialPromptThenThePreviousText) {
    // Keeps each window's prefix through a model that outlives the runners.
    struct Recording : FakeSpeechModel {
        using FakeSpeechModel::FakeSpeechModel;
        std::unique_ptr<DecoderRunner> encode(std::span<const float> samples) override {
            auto runner = FakeSpeechModel::encode(samples);
            // Forwards each call to the wrapped runner and only notes the prefix in begin, so
            // decoding runs as with the plain fake. It writes through a pointer into the model
            // because the runner belongs to whoever called encode.
            struct Spy : DecoderRunner {
                std::unique_ptr<DecoderRunner> inner;
                std::vector<std::vector<int>>* out;
                int vocab_size() const override { return inner->vocab_size(); }
                int max_length() const override { return inner->max_length(); }
                void begin(std::span<const int> p, int beams, int keep) override {
                    out->emplace_back(p.begin(), p.end());
                    inner->begin(p, beams, keep);
                }
                std::span<const float> logits(int b) const override { return inner->logits(b); }
                std::span<const float> position_logits() const override { return inner->position_logits(); }
                void step(std::span<const int> s, std::span<const int> t) override { inner->step(s, t); }
            };
            auto spy = std::make_unique<Spy>();
            spy->inner = std::move(runner);
            spy->out = &prefixes;
            return spy;
        }
        std::vector<std::vector<int>> prefixes;
    } recording(model, {" yes", " no"});
    Transcriber transcriber(recording, tok, config);
    const int prev = id("<|startofprev|>"), sot = id("<|startoftranscript|>"), en = id("<|en|>"),
              tr = id("<|transcribe|>"), nots = id("<|notimestamps|>");
    TranscribeOptions options;
    options.initial_prompt = "  the cat ";
    transcriber.transcribe(audio(40), options);
    ASSERT_EQ(recording.prefixes.size(), 2u);
    // The spaces around the prompt do not reach the tokens: the text is encoded as " the" and "
    // cat", each with a single leading space.
    EXPECT_EQ(recording.prefixes[0], (std::vector<int>{prev, id(" the"), id(" cat"), sot, en, tr, nots}));
    EXPECT_EQ(recording.prefixes[1], (std::vector<int>{prev, id(" the"), id(" cat"), id(" yes"), sot, en, tr, nots}));

    recording.prefixes.clear();
    options.condition_on_previous_text = false;
    transcriber.transcribe(audio(40), options);
    ASSERT_EQ(recording.prefixes.size(), 2u);
    // Without conditioning the second window starts bare: both the first window's text and the
    // initial prompt are gone.
    EXPECT_EQ(recording.prefixes[1], (std::vector<int>{sot, en, tr, nots}));
}

TEST_F(TranscriberTest, SilentWindowsGiveNoText) {
    FakeSpeechModel speech(model, {" yes", " no", " cat"});
    Transcriber transcriber(speech, tok, config);
    std::vector<float> samples = audio(90);
    std::fill(samples.begin() + 480000, samples.begin() + 960000, 0.0f);  // the second window
    const Transcription t = transcriber.transcribe(samples, {});
    ASSERT_EQ(t.windows.size(), 3u);
    EXPECT_TRUE(t.windows[1].no_speech);
    EXPECT_GT(t.windows[1].no_speech_prob, 0.6);
    // A digitally silent window never reaches the model: the fake's second word goes to
    // the third window.
    EXPECT_EQ(speech.window_sizes.size(), 2u);
    EXPECT_EQ(t.text, "yes no");
    // A plain mean over the three windows would exceed 0.2, as the silent one alone is above 0.6.
    // The bound therefore holds only if that window does not weigh in like the spoken ones.
    EXPECT_LT(t.no_speech_prob, 0.1);

    const Transcription silence = transcriber.transcribe(std::vector<float>(16000, 0.0f), {});
    EXPECT_EQ(silence.text, "");
    EXPECT_TRUE(silence.tokens.empty());
    // No samples at all means no windows.
    EXPECT_EQ(transcriber.transcribe({}, {}).windows.size(), 0u);
}

TEST_F(TranscriberTest, DetectsTheLanguageWhenAskedFor) {
    FakeSpeechModel speech(model, {" yes"}, "<|de|>");
    Transcriber transcriber(speech, tok, config);
    TranscribeOptions options;
    options.language = "auto";
    const Transcription t = transcriber.transcribe(audio(5), options);
    EXPECT_EQ(t.language, "de");
    EXPECT_GT(t.language_probability, 0.9);
    EXPECT_EQ(t.text, "yes");

    // The token spelling is accepted as well as the bare code. A given language wins over the
    // fake, which still favours German, and is reported with probability exactly 1.
    options.language = "<|fr|>";
    const Transcription given = transcriber.transcribe(audio(5), options);
    EXPECT_EQ(given.language, "fr");
    EXPECT_EQ(given.language_probability, 1.0);
}

TEST_F(TranscriberTest, AnEnglishOnlyModelRefusesBeforeAnyComputation) {
    test::SyntheticModel english(false);
    const Tokenizer en_tok = Tokenizer::load(english.folder());
    const GenerationConfig en_config = GenerationConfig::load(english.folder(), en_tok);
    FakeSpeechModel speech(english, {" yes"});
    Transcriber transcriber(speech, en_tok, en_config);
    TranscribeOptions options;
    options.language = "fr";
    EXPECT_THROW(transcriber.transcribe(audio(5), options), DecodingError);
    // The refusal must come before encode, which records a window as its first action.
    EXPECT_TRUE(speech.window_sizes.empty());
    options.language = "auto";
    const Transcription t = transcriber.transcribe(audio(5), options);
    EXPECT_EQ(t.language, "en");
    EXPECT_EQ(t.text, "yes");
}

}  // namespace
}  // namespace qm::whisper
