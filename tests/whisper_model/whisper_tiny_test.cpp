// The real openai/whisper-tiny on speech made by espeak-ng: greedy decoding written here
// from generation_config.json alone must give back the words spoken, in float32 and int8.
#include "whisper/model.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "support/files.h"
#include "whisper/compute.h"
#include "whisper_files.h"

namespace qm::whisper {
namespace {

namespace fs = std::filesystem;

struct Generation {
    std::vector<int> start;  // start of transcript, English, transcribe, no timestamps
    int eos = 0;
    std::vector<int> suppress;
    std::vector<int> begin_suppress;
};

// at() throws when a key is absent, so an unsuitable config stops the test here instead of passing
// on an id of 0.
Generation english_transcription(const fs::path& folder) {
    const auto g = nlohmann::json::parse(test::read_all(folder / "generation_config.json"));
    Generation out;
    // The order is part of the prompt: the model expects the start token, then the language, the
    // task and the timestamp choice.
    out.start = {g.at("decoder_start_token_id").get<int>(), g.at("lang_to_id").at("<|en|>").get<int>(),
                 g.at("task_to_id").at("transcribe").get<int>(), g.at("no_timestamps_token_id").get<int>()};
    out.eos = g.at("eos_token_id").get<int>();
    out.suppress = g.at("suppress_tokens").get<std::vector<int>>();
    out.begin_suppress = g.at("begin_suppress_tokens").get<std::vector<int>>();
    return out;
}

// Feeds the prompt as a single hypothesis, then repeats: read its logits, rule out the suppressed
// tokens, take the largest and feed it back. The limit ends a decoding that never reaches the end
// token.
std::vector<int> greedy(DecoderRunner& decoder, const Generation& g, int limit = 60) {
    std::vector<int> tokens;
    decoder.begin(g.start, 1);
    std::vector<float> logits;
    for (int i = 0; i < limit; ++i) {
        const auto l = decoder.logits(0);
        // The logits are copied because the suppression below writes to them.
        logits.assign(l.begin(), l.end());
        // Minus infinity loses to every finite logit, so such a token cannot be picked.
        for (const int t : g.suppress) logits[t] = -INFINITY;
        // These are barred only as the first token of the text; later on they are allowed.
        if (i == 0) {
            for (const int t : g.begin_suppress) logits[t] = -INFINITY;
        }
        const int next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        // The end token is not added, so the result holds text tokens only and is empty if the
        // model ends at once.
        if (next == g.eos) break;
        tokens.push_back(next);
        // The one hypothesis continues from itself, so its source is always index 0.
        const int source = 0;
        decoder.step({&source, 1}, {&next, 1});
    }
    return tokens;
}

class WhisperTiny : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without network access
    // reports a skip, not a failure.
    void SetUp() override {
        folder_ = test::whisper_tiny_folder();
        if (folder_.empty()) GTEST_SKIP() << "openai/whisper-tiny could not be fetched";
    }
    fs::path folder_;
};

TEST_F(WhisperTiny, GreedyDecodingGivesTheSpokenWordsInEitherComputeType) {
    const Generation g = english_transcription(folder_);
    const test::VocabDecoder vocab(folder_ / "vocab.json");
    struct Clip {
        std::string text;
        std::string voice;
        int speed;
    };
    const Clip clips[] = {
        {"My name is Alice and I live in Paris.", "en-us", 150},
        {"We will meet at the station at half past nine tomorrow.", "en-gb", 150},
    };
    for (const char* type : {"float32", "int8"}) {
        const auto model = WhisperModel::load(folder_, type, 2);
        for (const Clip& clip : clips) {
            SCOPED_TRACE(std::string(type) + ": " + clip.text);
            const std::vector<float> audio = test::spoken(clip.text, clip.voice, clip.speed);
            // Asks for more than one second of sound at 16 kHz, which also catches the empty
            // result of a failed espeak-ng or sox.
            ASSERT_GT(audio.size(), 16000u);
            const AudioContext context = model->encode(model->log_mel(audio));
            // Short as the clip is, the default call encodes a full window, so every position of
            // the encoder is present.
            ASSERT_EQ(context.positions, model->config().max_source_positions);
            const auto decoder = model->decoder(context);
            const std::string heard = vocab.text(greedy(*decoder, g));
            const auto expected = test::words_of(clip.text);
            const auto got = test::words_of(heard);
            // Synthetic speech and the smallest model: allow one word in the sentence to differ.
            int matching = 0;
            // Each expected word adds at most 1, however often it was heard, and order is not
            // looked at. The first clip has 9 words, so 8 must be found and at most 10 may be
            // heard; the second bound catches repeated or invented text.
            for (const auto& w : expected) matching += std::count(got.begin(), got.end(), w) > 0;
            EXPECT_GE(matching, static_cast<int>(expected.size()) - 1) << "heard: " << heard;
            EXPECT_LE(got.size(), expected.size() + 1) << "heard: " << heard;
        }
    }
}

// The size of the difference relative to the size of the wanted values: for want {3, 4} and got
// {3, 4.5} it is sqrt(0.25 / 25) = 0.1. The wanted values must not all be zero, and got must be at
// least as long.
double rms_relative_error(std::span<const float> got, std::span<const float> want) {
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        diff += (got[i] - want[i]) * double(got[i] - want[i]);
        norm += want[i] * double(want[i]);
    }
    return std::sqrt(diff / norm);
}

TEST_F(WhisperTiny, Int8StaysCloseToFloat32) {
    const Generation g = english_transcription(folder_);
    const auto fp32 = WhisperModel::load(folder_, "float32", 2);
    const auto int8 = WhisperModel::load(folder_, "int8", 2);
    const std::vector<float> audio = test::spoken("My name is Alice and I live in Paris.");
    // Both encoders get the same mel, so their outputs differ only by their own arithmetic.
    const std::vector<float> mel = fp32->log_mel(audio);
    const AudioContext a = fp32->encode(mel);
    const AudioContext b = int8->encode(mel);
    // Per-channel 8-bit weights over four layers: about 6 % here, mostly from the value and
    // output projections of attention.
    EXPECT_LT(rms_relative_error(b.states, a.states), 0.1) << "encoder output";

    // The decoder alone, on the same audio context.
    const auto da = fp32->decoder(a);
    // The int8 decoder also reads the float32 context, which keeps the int8 encoder's error out of
    // this measurement.
    const auto db = int8->decoder(a);
    // The float32 transcript sets the prefixes for both decoders. With each following its own
    // tokens, one different choice would leave them comparing different texts.
    const std::vector<int> tokens = greedy(*da, g);
    ASSERT_FALSE(tokens.empty());
    // The median over the first positions of the transcript, not one position: where the
    // next token is uncertain the logits are flat and their relative error jumps (measured
    // 0.7 % to 15 % over eight positions, median 3 %).
    std::vector<double> errors;
    std::string seen;
    // n = 0 measures the bare start sequence, and each further turn adds one token of the
    // transcript.
    for (std::size_t n = 0; n < std::min<std::size_t>(tokens.size(), 8); ++n) {
        std::vector<int> prefix = g.start;
        prefix.insert(prefix.end(), tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
        // begin starts over with the whole prefix, so the tokens that greedy left in this decoder
        // do not count.
        da->begin(prefix, 1);
        db->begin(prefix, 1);
        errors.push_back(rms_relative_error(db->logits(0), da->logits(0)));
        seen += " " + std::to_string(errors.back());
    }
    std::sort(errors.begin(), errors.end());
    // For eight errors this is index 4, the fifth smallest.
    EXPECT_LT(errors[errors.size() / 2], 0.05) << "decoder logits, by position:" << seen;

    // End to end, the same words.
    EXPECT_EQ(greedy(*int8->decoder(b), g), tokens);
}

// Linux lists each thread of the process as a numbered entry here; the check on the dot skips "."
// and "..".
int thread_count() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

TEST_F(WhisperTiny, OneLoadServesEveryHandleAndTwoThreadsRunTwoModelsAtOnce) {
    const auto main_model = WhisperModel::load(folder_, "int8", 2);
    const auto preview = WhisperModel::load(folder_, "default", 1);
    // Compares addresses: the two handles must refer to one set of weights, not to equal copies.
    EXPECT_EQ(&main_model->weights(), &preview->weights()) << "default is int8, loaded once";
    // The temporary model lives until the end of this statement, so both sets of weights exist
    // when their addresses are compared.
    EXPECT_NE(&main_model->weights(), &WhisperModel::load(folder_, "float32", 1)->weights());
    EXPECT_EQ(preview->threads(), 1);

    const Generation g = english_transcription(folder_);
    const std::vector<float> audio = test::spoken("Turn the lights off in the kitchen.");
    const std::vector<float> mel = main_model->log_mel(audio);
    // A run without competition gives the tokens that both threads must reproduce.
    const std::vector<int> alone = greedy(*main_model->decoder(main_model->encode(mel)), g);

    // Taken after the run above, so workers which that run started are already in the count.
    const int before = thread_count();
    int most = 0;
    std::vector<int> results[2];
    // Each thread has its own model handle and its own result vector; the audio and the generation
    // settings are shared but only read.
    auto work = [&](const WhisperModel& m, std::vector<int>& out) {
        for (int i = 0; i < 2; ++i) out = greedy(*m.decoder(m.encode(m.log_mel(audio))), g);
    };
    std::thread first(work, std::cref(*main_model), std::ref(results[0]));
    std::thread second(work, std::cref(*preview), std::ref(results[1]));
    first.join();
    second.join();
    // Counted after both joins, so the two calling threads are gone and only workers that outlive
    // a call can raise the number.
    most = thread_count();
    EXPECT_EQ(results[0], alone);
    EXPECT_EQ(results[1], alone);
    // Each caller's team keeps its own workers (2 − 1 and 1 − 1 here); nothing else starts
    // threads, whatever the number of cores.
    EXPECT_LE(most - before, 2) << "threads before " << before << ", after " << most;
}

TEST_F(WhisperTiny, AShortWindowGivesAShortContext) {
    const auto model = WhisperModel::load(folder_, "int8", 2);
    const std::vector<float> audio = test::spoken("Good morning.");
    // At a hop of 160 samples, 1000 frames are 10 seconds. The same frame count must be given to
    // encode, which cannot assume a full window here.
    const std::vector<float> mel = model->log_mel(audio, 1000);
    ASSERT_EQ(mel.size(), 1000u * model->config().num_mel_bins);
    const AudioContext context = model->encode(mel, 1000);
    // The encoder's second convolution has a stride of 2, so 1000 frames become 500 positions.
    EXPECT_EQ(context.positions, 500);
    const auto words = test::words_of(test::VocabDecoder(folder_ / "vocab.json").text(
        greedy(*model->decoder(context), english_transcription(folder_))));
    // Only this word is required, which shows that the decoder can work from the shorter context.
    EXPECT_NE(std::find(words.begin(), words.end(), "morning"), words.end());
}

}  // namespace
}  // namespace qm::whisper
