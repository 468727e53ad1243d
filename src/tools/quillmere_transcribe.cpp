// quillmere-transcribe: the on-device recogniser on one WAV file, for users checking a
// model and for the tests and benchmarks.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "core/wav_file.h"
#include "model_store/model_store.h"
#include "whisper/generation_config.h"
#include "whisper/speech_model.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
namespace whisper = qm::whisper;

// Defaults for the command line as well as the values in use: main binds each option to a field,
// and an option left out keeps the initializer here. result_json echoes model, compute_type and
// beam from this struct, so they show what was asked for, "default" included.
struct Arguments {
    std::string model = "base";
    std::string compute_type = "default";
    int beam = 1;
    std::string language = "en";
    std::string task = "transcribe";
    std::string prompt;
    int threads = 0;
    bool json = false;
    bool no_fallback = false;
    std::string file;
};

void show_progress(const qm::model_store::DownloadProgress& p) {
    if (p.total > 0) {
        std::fprintf(stderr, "\rfetching %s: %.1f of %.1f MB", p.file.c_str(), p.done / 1e6, p.total / 1e6);
    } else {
        std::fprintf(stderr, "\rfetching %s: %.1f MB", p.file.c_str(), p.done / 1e6);
    }
    if (p.total > 0 && p.done >= p.total) std::fputc('\n', stderr);
}

// ordered_json keeps insertion order, so the order of the pairs here is the order of the keys in
// the output.
ordered_json window_json(const whisper::WindowResult& w) {
    return {{"text", w.text},
            {"tokens", w.tokens},
            {"avg_logprob", w.avg_logprob},
            {"no_speech_prob", w.no_speech_prob},
            {"compression_ratio", w.compression_ratio},
            {"temperature", w.temperature},
            {"no_speech", w.no_speech},
            {"repetition_loop", w.repetition_loop},
            {"attempts", w.attempts},
            {"decoder_steps", w.steps}};
}

ordered_json result_json(const Arguments& args, const whisper::Transcription& t, double load_ms) {
    // Made an array explicitly: a default ordered_json is null, and a result without windows would
    // print null instead of [].
    ordered_json windows = ordered_json::array();
    for (const auto& w : t.windows) windows.push_back(window_json(w));
    const auto& timing = t.timing;
    // In milliseconds and without load_ms, so real_time_factor leaves out loading: 3000 ms for 10
    // seconds of audio gives 3000 / 1000 / 10 = 0.3, and below 1 is faster than playback. With no
    // decoder steps or no audio the ratios are 0.0 instead of a division by zero.
    const double run_ms = timing.total_ms;
    return {{"text", t.text},
            {"model", args.model},
            {"compute_type", args.compute_type},
            {"beam", args.beam},
            {"language", t.language},
            {"language_probability", t.language_probability},
            {"tokens", t.tokens},
            {"avg_logprob", t.avg_logprob},
            {"no_speech_prob", t.no_speech_prob},
            {"compression_ratio", t.compression_ratio},
            {"temperature", t.temperature},
            {"windows", windows},
            {"timing",
             {{"load_ms", load_ms},
              {"encode_ms", timing.encode_ms},
              {"decode_ms", timing.decode_ms},
              {"total_ms", run_ms},
              {"decoder_steps", timing.decoder_steps},
              {"decode_ms_per_step", timing.decoder_steps ? timing.decode_ms / timing.decoder_steps : 0.0},
              {"audio_seconds", timing.audio_seconds},
              {"real_time_factor", timing.audio_seconds > 0 ? run_ms / 1000.0 / timing.audio_seconds : 0.0}}}};
}

int run(const Arguments& args) {
    // Read before the model is resolved, so an exception over the WAV file ends the run before any
    // download or load, and reading is not counted in load_ms.
    const std::vector<float> samples = qm::read_wav_mono(args.file, whisper::Transcriber::sample_rate);

    // The measured span includes resolve_model, so load_ms also holds the time of any download.
    const auto load_started = Clock::now();
    qm::model_store::ResolveOptions resolve;
    resolve.progress = show_progress;
    const auto folder = qm::model_store::resolve_model(args.model, resolve);
    const whisper::Tokenizer tokenizer = whisper::Tokenizer::load(folder);
    const whisper::GenerationConfig config = whisper::GenerationConfig::load(folder, tokenizer);
    whisper::SpeechModelOptions model_options;
    model_options.compute_type = args.compute_type;
    model_options.threads = args.threads;
    const auto model = whisper::open_speech_model(folder, model_options);
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_started).count();

    whisper::TranscribeOptions options;
    options.language = args.language;
    options.task = args.task;
    options.initial_prompt = args.prompt;
    options.decoding.beam_size = args.beam;
    // One temperature leaves no other to fall back to; without the flag the list keeps the default
    // of TranscribeOptions.
    if (args.no_fallback) options.decoding.temperatures = {0.0};
    // Declared after the model, tokenizer and config, and therefore destroyed before them.
    whisper::Transcriber transcriber(*model, tokenizer, config);
    const whisper::Transcription result = transcriber.transcribe(samples, options);
    if (args.json) {
        // Indent -1 gives a single line and false leaves non-ASCII characters unescaped. The
        // replace handler turns invalid UTF-8 into U+FFFD; the default strict one would throw and
        // lose the finished result.
        std::cout << result_json(args, result, load_ms).dump(-1, ' ', false, ordered_json::error_handler_t::replace)
                  << '\n';
    } else {
        std::cout << result.text << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    CLI::App app{"Transcribes a 16 kHz 16-bit PCM WAV file with a Whisper model on this computer."};
    app.add_option("--model", args.model, "tiny, base, small (.en for English-only), a hub repository or a folder")
        ->capture_default_str();
    // A value outside the list fails while parsing, before run does any work.
    app.add_option("--compute-type", args.compute_type, "float32, int8 or default")
        ->check(CLI::IsMember({"default", "float32", "int8"}))
        ->capture_default_str();
    app.add_option("--beam", args.beam, "beams at temperature 0 (1: greedy)")->check(CLI::Range(1, 16))->capture_default_str();
    app.add_option("--language", args.language, "language code, or auto to detect it")->capture_default_str();
    app.add_option("--task", args.task, "transcribe or translate (to English)")
        ->check(CLI::IsMember({"transcribe", "translate"}))
        ->capture_default_str();
    app.add_option("--prompt", args.prompt, "text before the audio: names and terms to spell as given");
    app.add_option("--threads", args.threads, "compute threads (0: the default)")->check(CLI::Range(0, 256));
    app.add_flag("--json", args.json, "print the tokens, timing and figures as JSON");
    app.add_flag("--no-fallback", args.no_fallback, "decode at temperature 0 only, as a plain greedy or beam search");
    app.add_option("file", args.file, "the WAV file")->required();
    // Returns from main on a parse error, and also for --help, with the exit code CLI11 chooses.
    CLI11_PARSE(app, argc, argv);
    // run prints its result as the last step, so an exception from an earlier step leaves stdout
    // empty, with the reason on stderr and exit code 1.
    try {
        return run(args);
    } catch (const std::exception& e) {
        std::cerr << "quillmere-transcribe: " << e.what() << '\n';
        return 1;
    }
}
