// The on-device recogniser's speed and accuracy, beside the reference Whisper (transformers
// over torch) on the same audio, model, compute type and threads:
//   bench_whisper_bench [--models tiny,base,small] [--threads 1,2,4]
//                       [--compute-types float32,int8] [--no-reference]
// Defaults: tiny and base, float32 and int8, 2 threads. Each thread count runs pinned to that
// many of the CPUs the process may use (the first ones), the reference's process too.
// Figures: model load; log-mel features of 30 s; the encoder on a 30 s window; a decoder
// step (one token, greedy, and one step of 5 beams) with 32 tokens of context; the
// real-time factor of transcribing a 60 s file (the transcriber's defaults); peak resident
// memory; the word error rate on the test clips (speech and noisy speech).
#include "support/speech_reference.h"
#include "support/temp_home.h"
#include "support/test_models.h"
#include "support/whisper_speech_model.h"
#include "support/word_error_rate.h"
#include "whisper/generation_config.h"
#include "whisper/logits_rules.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// decoder_step_ms times the 16 steps taken with 32 to 47 tokens held; earlier steps only build up
// the context.
constexpr int kContextTokens = 32;
// Must stay 5 to be comparable with the reference's "decoder_beam5_ms_per_token" and the table's
// "5-beam step" heading.
constexpr int kBeams = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts the run times and takes the element at runs / 2: the second of 3, the sixth smallest of
// 10. runs must be at least 1. Whatever f writes outside itself stays after the last run, and
// measure relies on that to get its features and encoder output from the timed calls.
template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Empty items are dropped, so "tiny,,base," gives two entries and an empty text gives none, in
// which case main's loops have nothing to run.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The goals printed at the end of main are looked up for 2 threads, so a --threads list without 2
// prints the table but no FIGURE lines.
struct Options {
    std::vector<std::string> models{"tiny", "base"};
    std::vector<int> threads{2};
    std::vector<std::string> compute_types{"float32", "int8"};
    bool reference = true;
};

// An unknown option or a missing value ends the process with status 2 before anything is measured.
// When an option is repeated, the last one wins.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves the loop's own i past it, so the
        // value isn't then read as an option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--models") {
            o.models = split(value());
        } else if (arg == "--threads") {
            // Emptied first because the values are appended; otherwise "--threads 1,4" would run
            // 2, 1 and 4.
            o.threads.clear();
            for (const auto& t : split(value())) o.threads.push_back(std::stoi(t));
        } else if (arg == "--compute-types") {
            o.compute_types = split(value());
        } else if (arg == "--no-reference") {
            o.reference = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--models tiny,base,small] [--threads 1,2,4] "
                         "[--compute-types float32,int8] [--no-reference]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

// The CPUs this process may use, in order; pinning to the first n of them.
std::vector<int> allowed_cpus() {
    // main has to call this before the first pin_to, since afterwards the mask holds just the
    // pinned CPUs and the full set could not be restored.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

// With CPUs {0, 2, 5} and n = 2 the mask becomes {0, 2}; an n above the list's size takes the
// whole list. The mask applies to the calling thread and is inherited by threads and processes it
// starts later, not by threads already running, so pinning has to precede loading a model.
void pin_to(const std::vector<int>& cpus, int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < n && i < static_cast<int>(cpus.size()); ++i) CPU_SET(cpus[i], &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Resident memory from /proc/self/status ("VmRSS", "VmHWM"), in MB.
double status_mb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The colon makes the prefix match the whole field name. The value is in kB, and stod
        // skips the leading blanks and stops at the unit: "VmHWM:  524288 kB" gives 512. A field
        // that isn't found gives 0.
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// Starts the peak (VmHWM) anew from the current resident size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Filled by measure for this recogniser and by measure_reference for the other, so that print_row
// can pair them field by field. Fields shown through cell have to be double, because it takes a
// pointer to a double member.
struct Figures {
    double load_ms = 0, features_ms = 0, encoder_ms = 0, greedy_step_ms = 0, beam_step_ms = 0;
    double rtf = 0, rss_mb = 0, wer = 0, greedy_wer = 0, long_wer = 0;
    int silent_with_text = 0;  // silence and noise clips that gave text
};

// Prepared once in main and shared by each configuration, so all are measured on the same input.
// long_samples and long_wav are the same recording, for use in this process and by the reference;
// long_words is its expected text.
struct Audio {
    std::vector<test::SpeechClip> clips;
    std::vector<float> long_samples;
    std::string long_words;
    fs::path long_wav;
};

// Each hypothesis' best next token.
std::vector<int> best_tokens(const whisper::DecoderRunner& runner, int beams) {
    std::vector<int> tokens;
    for (int b = 0; b < beams; ++b) tokens.push_back(whisper::argmax(runner.logits(b)));
    return tokens;
}

// Median time of a decoder step once the hypotheses hold kContextTokens tokens, each
// continuing its own beam with its best token (the cost of a step does not depend on
// which token it is).
double decoder_step_ms(const whisper::WhisperModel& model, const whisper::AudioContext& audio,
                       const std::vector<int>& start, int beams) {
    auto runner = model.decoder(audio);
    runner->begin(start, beams);
    std::vector<int> sources(beams);
    for (int b = 0; b < beams; ++b) sources[b] = b;
    std::vector<double> times;
    // With 4 start tokens, t runs from 4 to 47: 28 untimed steps fill the context, then 16 are
    // timed. start must be no longer than kContextTokens for all 16 to count.
    for (int t = static_cast<int>(start.size()); t < kContextTokens + 16; ++t) {
        // Chosen before the clock starts, so the search through the logits is not part of the
        // step's time.
        const auto tokens = best_tokens(*runner, beams);
        const auto begin = Clock::now();
        runner->step(sources, tokens);
        if (t >= kContextTokens) times.push_back(ms_since(begin));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Measures one configuration from load to peak memory. The order matters: the peak is reset before
// the model exists and read after the last clip, and each stage feeds the next, with features
// going to the encoder and its output to the decoder steps.
Figures measure(const fs::path& folder, const std::string& compute_type, int threads, const Audio& audio) {
    Figures f;
    // Without this, a larger model measured earlier would set the peak for this one. Memory still
    // resident from earlier runs is counted all the same.
    reset_peak_memory();
    // The load time covers the tokenizer and generation config as well as the model. The config is
    // loaded with the tokenizer, so it comes after it.
    const auto load_started = Clock::now();
    test::WhisperSpeechModel speech(folder, compute_type, threads);
    const auto tokenizer = whisper::Tokenizer::load(folder);
    const auto config = whisper::GenerationConfig::load(folder, tokenizer);
    f.load_ms = ms_since(load_started);
    const whisper::WhisperModel& model = speech.model();

    // Exactly one window from the start of the long recording, which must hold at least that many
    // samples.
    const std::vector<float> window(audio.long_samples.begin(),
                                    audio.long_samples.begin() + whisper::Transcriber::window_samples);
    std::vector<float> mel;
    f.features_ms = median_ms(10, [&] { mel = model.log_mel(window); });
    whisper::AudioContext context = model.encode(mel);  // warm-up
    // The output of the last timed run stays in context and is what both decoder measurements
    // below attend to.
    f.encoder_ms = median_ms(3, [&] { context = model.encode(mel); });
    const auto start = whisper::start_sequence(config, whisper::language_token(config, "en"), "transcribe");
    f.greedy_step_ms = decoder_step_ms(model, context, start, 1);
    f.beam_step_ms = decoder_step_ms(model, context, start, kBeams);

    whisper::Transcriber transcriber(speech, tokenizer, config);
    const auto long_result = transcriber.transcribe(audio.long_samples, {});
    // Processing seconds per second of audio: 6,000 ms for 60 s gives 0.1, and a value below 1 is
    // faster than real time.
    f.rtf = long_result.timing.total_ms / 1000.0 / long_result.timing.audio_seconds;
    f.long_wer = test::word_errors(audio.long_words, long_result.text).rate_percent();
    // Transcripts and window details go to stderr, which leaves stdout to the table and the FIGURE
    // lines.
    std::fprintf(stderr, "%s %d threads, 60 s: %s\n", compute_type.c_str(), threads, long_result.text.c_str());
    for (const auto& w : long_result.windows) {
        std::fprintf(stderr, "  window: %zu tokens, temperature %.1f after %d attempts, mean log-probability %.2f, "
                             "no-speech %.2f%s%s: %s\n",
                     w.tokens.size(), w.temperature, w.attempts, w.avg_logprob, w.no_speech_prob,
                     w.no_speech ? " (silent)" : "", w.repetition_loop ? " (loop)" : "", w.text.c_str());
    }
    // The defaults (what a user gets) and plain greedy decoding, the reference's short-form
    // generation: no fallback and no no-speech rule, so that int8 and float32 differ only by
    // their numbers, and float32 gives the reference's ids.
    whisper::TranscribeOptions plain;
    // With a single temperature in the list there is no further one to retry at, and 0 means the
    // best token is taken at each step.
    plain.decoding.temperatures = {0.0};
    plain.decoding.no_speech_threshold = 2.0;  // a probability never exceeds it
    plain.decoding.max_new_tokens = config.max_length;  // cut at the model's last position
    plain.drop_repetition_loops = false;
    // Errors are added up over the clips and the rate is taken once at the end, so a clip counts
    // by its number of words rather than each clip's rate counting equally.
    test::WordErrors errors, plain_errors;
    for (const auto& clip : audio.clips) {
        const auto samples = test::read_wav_16k(clip.wav);
        const auto text = transcriber.transcribe(samples, {}).text;
        const auto plain_text = transcriber.transcribe(samples, plain).text;
        std::fprintf(stderr, "%s %d threads, %s: %s | greedy: %s\n", compute_type.c_str(), threads, clip.name.c_str(),
                     text.c_str(), plain_text.c_str());
        // Clips without speech have no expected words and stay out of both error rates. For them,
        // text from the default options counts as a failure; text from the plain greedy run does
        // not.
        if (clip.has_speech()) {
            errors += test::word_errors(clip.words, text);
            plain_errors += test::word_errors(clip.words, plain_text);
        } else if (!text.empty()) {
            ++f.silent_with_text;
        }
    }
    f.wer = errors.rate_percent();
    f.greedy_wer = plain_errors.rate_percent();
    // Read last, so the peak includes the decoder runs, the 60 s file and both passes over the
    // clips, not just the loaded model.
    f.rss_mb = status_mb("VmHWM");
    return f;
}

// Gets the same figures from the reference implementation: speeds and the long text from one call,
// the clips' texts from another. Word errors are counted here with the same function as in
// measure, so the two rates are comparable.
Figures measure_reference(const fs::path& folder, const std::string& compute_type, int threads,
                          const Audio& audio) {
    Figures f;
    // The timing call takes one short clip besides the long file; the clip list must contain at
    // least one of kind "speech".
    const auto clip = std::find_if(audio.clips.begin(), audio.clips.end(),
                                   [](const test::SpeechClip& c) { return c.kind == "speech"; });
    const auto t = test::reference_timing(folder, threads, compute_type, clip->wav, audio.long_wav);
    // at() throws when a key is missing, so a renamed timing stops the run instead of showing up
    // as 0 in the table.
    f.load_ms = t.at("load_ms").get<double>();
    f.features_ms = t.at("features_ms_per_30s").get<double>();
    f.encoder_ms = t.at("encoder_ms").get<double>();
    f.greedy_step_ms = t.at("decoder_greedy_ms_per_token").get<double>();
    f.beam_step_ms = t.at("decoder_beam5_ms_per_token").get<double>();
    f.rtf = t.at("rtf_60s").get<double>();
    f.rss_mb = t.at("rss_mb").get<double>();
    f.long_wer = test::word_errors(audio.long_words, t.at("long_text").get<std::string>()).rate_percent();
    const auto outputs = test::reference_outputs(folder, audio.clips, compute_type, threads);
    test::WordErrors errors;
    for (const auto& c : audio.clips) {
        const auto& text = outputs.at(c.wav).greedy_text;
        if (c.has_speech()) {
            errors += test::word_errors(c.words, text);
        } else if (!text.empty()) {
            ++f.silent_with_text;
        }
    }
    f.greedy_wer = errors.rate_percent();
    // Only one text per clip comes back, so both rates carry the same number; print_row shows the
    // reference beside the greedy rate alone.
    f.wer = f.greedy_wer;
    return f;
}

// Formats our value, followed by the reference's in brackets if there is one: 12.34 and 15 with
// "%.1f" give "12.3 (15.0)". The member pointer picks the reference's field and must name the one
// that ours came from. The format must take exactly one double.
std::string cell(double ours, const Figures* reference, double Figures::*field, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, ours);
    std::string out = buffer;
    if (reference) {
        std::snprintf(buffer, sizeof buffer, format, reference->*field);
        out += std::string(" (") + buffer + ")";
    }
    return out;
}

// The 14 values follow the order of the heading that main prints; a column added or moved here
// needs the same change there and in the separator row. A null r leaves our values alone in their
// cells.
void print_row(const std::string& model, const std::string& type, int threads, const Figures& f, const Figures* r) {
    std::printf("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %.1f | %s | %s | %d |\n", model.c_str(), type.c_str(),
                threads, cell(f.load_ms, r, &Figures::load_ms, "%.0f").c_str(),
                cell(f.features_ms, r, &Figures::features_ms, "%.1f").c_str(),
                cell(f.encoder_ms, r, &Figures::encoder_ms, "%.0f").c_str(),
                cell(f.greedy_step_ms, r, &Figures::greedy_step_ms, "%.1f").c_str(),
                cell(f.beam_step_ms, r, &Figures::beam_step_ms, "%.1f").c_str(),
                cell(f.rtf, r, &Figures::rtf, "%.3f").c_str(), cell(f.rss_mb, r, &Figures::rss_mb, "%.0f").c_str(),
                f.wer, cell(f.greedy_wer, r, &Figures::greedy_wer, "%.1f").c_str(), cell(f.long_wer, r, &Figures::long_wer, "%.1f").c_str(),
                f.silent_with_text);
    // A row can take minutes to measure, and redirected output is buffered; flushing shows each
    // row at once and keeps it if a later configuration fails.
    std::fflush(stdout);
}

// One tab-separated line: name, value with unit, aim. The aim is only printed, not compared with
// the value, so a missed goal doesn't change the exit status.
void figure(const std::string& name, double value, const char* unit, const std::string& aim) {
    std::printf("FIGURE\t%s\t%.1f %s\t%s\n", name.c_str(), value, unit, aim.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto cpus = allowed_cpus();
    // Holds the clips' folder and has to outlive the loops below, because measure reads the clip
    // files again for each configuration.
    test::TempHome home;

    Audio audio;
    // Has to run first: long60.wav and long60.txt are then read from the folder it is given.
    audio.clips = test::make_speech_clips(home.path() / "clips", true);
    audio.long_wav = home.path() / "clips" / "long60.wav";
    audio.long_samples = test::read_wav_16k(audio.long_wav);
    {
        // Only the first line is read, so the expected text of the long file must be on one line.
        std::ifstream in(home.path() / "clips" / "long60.txt");
        std::getline(in, audio.long_words);
    }

    std::printf("Ours (reference: transformers %s on torch) per cell; ms unless marked. Decoder steps with %d "
                "tokens of context; RTF: transcribing 60 s (the transcriber's defaults: greedy, fallback), lower is faster; "
                "WER on %zu clips (speech, noisy) with the defaults (no reference figure: its short-form generation has "
                "no fallback) and greedy without fallback or no-speech rule, and on the 60 s file; the last column: silence/noise clips "
                "that gave text with the defaults.\n\n",
                "4.40.2", kContextTokens, audio.clips.size() - 2);
    std::printf("| model | type | threads | load | features / 30 s | encoder / 30 s | greedy step | 5-beam step | "
                "RTF 60 s | peak RSS MB | WER %% | WER %% greedy | WER 60 s %% | text in silence |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    // Keyed by model, compute type and threads, and holds our figures only. A configuration listed
    // twice is measured twice, and the later result replaces the earlier.
    std::map<std::tuple<std::string, std::string, int>, Figures> results;
    for (const auto& name : options.models) {
        const fs::path folder = test::shared_test_model(name);  // the build tree's model cache
        for (const auto& type : options.compute_types) {
            for (const int threads : options.threads) {
                // A notice only: the run goes on, and with 4 threads on 2 allowed CPUs pin_to uses
                // both and the row still says 4.
                if (threads > static_cast<int>(cpus.size())) {
                    std::fprintf(stderr, "only %zu CPUs allowed: %d threads share them\n", cpus.size(), threads);
                }
                // Done before measure loads the model and before the reference starts, so that
                // both inherit the same CPUs.
                pin_to(cpus, threads);
                const Figures ours = measure(folder, type, threads, audio);
                // Stays all zero with --no-reference; print_row then gets a null pointer, so the
                // zeros are not mistaken for measurements.
                Figures reference;
                if (options.reference) reference = measure_reference(folder, type, threads, audio);
                print_row(name, type, threads, ours, options.reference ? &reference : nullptr);
                results[{name, type, threads}] = ours;
                // Gives back the full set, so that work between configurations, such as getting
                // the next model's folder, isn't held to the pinned CPUs.
                pin_to(cpus, static_cast<int>(cpus.size()));
            }
        }
    }
    std::printf("\n");

    // The goals, on 2 threads.
    const auto found = [&](const std::string& m, const std::string& t) -> const Figures* {
        // Null when that model and type were not run on 2 threads, and the callers then leave out
        // the line. The pointer refers into results, which no longer changes at this point.
        const auto it = results.find({m, t, 2});
        return it == results.end() ? nullptr : &it->second;
    };
    if (const Figures* f = found("base", "int8")) {
        figure("whisper base int8 encoder, 30 s window (2 threads)", f->encoder_ms, "ms", "<= 300 ms");
        figure("whisper base int8 decoder step (2 threads)", f->greedy_step_ms, "ms", "<= 5 ms");
    }
    if (const Figures* f = found("base", "float32")) {
        figure("whisper base float32 decoder step (2 threads)", f->greedy_step_ms, "ms", "<= 5 ms");
    }
    for (const auto& m : options.models) {
        const Figures* fp32 = found(m, "float32");
        const Figures* int8 = found(m, "int8");
        // One features line per model: the float32 run's figure if there is one, otherwise the
        // int8 run's.
        if (const Figures* f = fp32 ? fp32 : int8) {
            figure("whisper " + m + " features per 30 s (2 threads)", f->features_ms, "ms", "<= 5 ms");
        }
        // The difference needs both types. It is in percentage points and positive when int8 is
        // worse: 12.4 against 12.1 gives 0.3, within the 0.5 aimed at.
        if (fp32 && int8) {
            // With the defaults: plain greedy lets a window loop to the last position, and one
            // such window outweighs every other difference.
            figure("whisper " + m + " int8 WER minus float32 WER", int8->wer - fp32->wer, "points", "<= 0.5");
        }
    }
    return 0;
}
