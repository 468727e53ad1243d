/*
 * Turns a whole recording into text, one fixed-size window after another. A window that is not
 * silent is encoded, given a prefix made of earlier tokens and the start sequence, and decoded;
 * its result updates the history that the next prefix is built from, so windows must run in order.
 * The language is settled before the loop or on the first window that is not silent. At the end
 * the windows' figures are combined and the kept tokens are decoded together.
 */
#include "whisper/transcriber.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "whisper/compression_ratio.h"
#include "whisper/decoder_runner.h"
#include "whisper/generation_config.h"
#include "whisper/language_detection.h"
#include "whisper/prompt.h"
#include "whisper/speech_model.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string trim(const std::string& text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Blank text ends here, so the search from the end below is sure to find a character.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Below -80 dBFS RMS a window holds digital silence or dither, never sound a microphone
// picks up in a room. The model is not asked: it answers such a window with a confident
// "you" (tiny: no-speech probability 0.94 but mean log-probability -0.43), which the
// no-speech rule, needing both, keeps as text.
constexpr double kSilentRms = 1e-4;

bool is_silent(std::span<const float> window) {
    double energy = 0;
    for (const float s : window) energy += static_cast<double>(s) * s;
    // Comparing energy with the squared limit times the length avoids a root and a division: for
    // 480000 samples the bound is 0.0048. An empty window counts as silent.
    return window.empty() || energy < kSilentRms * kSilentRms * static_cast<double>(window.size());
}

// "<|de|>" → "de".
std::string language_code(const std::string& language) {
    if (language.size() > 4 && language.starts_with("<|") && language.ends_with("|>")) {
        return language.substr(2, language.size() - 4);
    }
    return language;
}

// Decides whether a window's tokens enter the transcript and the history. A repetition loop is
// held back only if the options ask for it.
bool gave_text(const WindowResult& w, const TranscribeOptions& options) {
    return !w.no_speech && !(w.repetition_loop && options.drop_repetition_loops) && !w.tokens.empty();
}

// The figures of the whole from its windows'.
void summarise(Transcription& out, const Tokenizer& tokenizer) {
    double weighted = 0;
    std::size_t counted = 0;
    // Starts at the largest double so that the first window's figure replaces it; the result is
    // the lowest of the windows, so one window with clear speech is enough to lower it.
    out.no_speech_prob = out.windows.empty() ? 0.0 : std::numeric_limits<double>::max();
    for (const WindowResult& w : out.windows) {
        out.no_speech_prob = std::min(out.no_speech_prob, w.no_speech_prob);
        if (w.tokens.empty()) continue;
        // Weighted by tokens: 10 at -0.2 and 30 at -0.6 give -0.5, not -0.4. Windows whose tokens
        // were held back still count here, but silent ones, having none, do not.
        weighted += w.avg_logprob * static_cast<double>(w.tokens.size());
        counted += w.tokens.size();
        out.temperature = std::max(out.temperature, w.temperature);
    }
    out.avg_logprob = counted ? weighted / static_cast<double>(counted) : 0.0;
    // Decoded from the joined tokens and not window by window, so a character split at a window
    // boundary is still put together.
    out.text = trim(tokenizer.decode(out.tokens));
    out.compression_ratio = compression_ratio(out.text);
}

}  // namespace

Transcriber::Transcriber(SpeechModel& model, const Tokenizer& tokenizer, const GenerationConfig& config)
    : _model(model), _tokenizer(tokenizer), _config(config) {}

Transcription Transcriber::transcribe(std::span<const float> samples, const TranscribeOptions& options) {
    const auto started = Clock::now();
    Transcription out;
    out.timing.audio_seconds = static_cast<double>(samples.size()) / sample_rate;

    // A request the model cannot serve fails before any computation.
    const bool detect = wants_language_detection(_config, options.language);
    // Stays empty while the language is unknown, which is how the loop tells that detection is
    // still due.
    std::vector<int> start;
    if (!detect) {
        start = start_sequence(_config, language_token(_config, options.language), options.task);
        out.language = _config.is_multilingual ? language_code(options.language) : "en";
    }
    const std::vector<int> initial = prompt_tokens(_tokenizer, options.initial_prompt);
    std::vector<int> history = initial;
    WindowDecoder decoder(_tokenizer, _config, options.decoding);

    for (std::size_t offset = 0; offset < samples.size(); offset += window_samples) {
        // The last window is whatever remains, and may be shorter.
        const auto window = samples.subspan(offset, std::min<std::size_t>(window_samples, samples.size() - offset));
        if (is_silent(window)) {
            WindowResult silent;
            silent.no_speech = true;
            silent.no_speech_prob = 1.0;
            out.windows.push_back(std::move(silent));
            // Leaves the history alone, so a pause does not cost the next window its context.
            continue;
        }
        const auto encode_started = Clock::now();
        std::unique_ptr<DecoderRunner> runner = _model.encode(window);
        out.timing.encode_ms += ms_since(encode_started);

        const auto decode_started = Clock::now();
        // Runs once: start is filled here, and later windows reuse the same language. Its cost
        // counts as decoding time.
        if (detect && start.empty()) {
            const DetectedLanguage found = detect_language(*runner, _config);
            out.language = found.code;
            out.language_probability = found.probability;
            start = start_sequence(_config, found.token, options.task);
        }
        const DecoderPrefix prefix = build_prefix(history, start, _config, runner->max_length());
        WindowResult result = decoder.decode(*runner, prefix);
        out.timing.decode_ms += ms_since(decode_started);
        out.timing.decoder_steps += result.steps;

        const bool kept = gave_text(result, options);
        if (kept) out.tokens.insert(out.tokens.end(), result.tokens.begin(), result.tokens.end());
        // Clearing also drops the caller's initial prompt. Without conditioning on previous text,
        // that prompt therefore reaches just the first window that is decoded.
        if (!options.condition_on_previous_text || result.temperature > 0.5) {
            // A result that needed a high temperature is a poor guide for the next window.
            history.clear();
        } else if (kept) {
            history.insert(history.end(), result.tokens.begin(), result.tokens.end());
        }
        // The result is moved from here, so its tokens have to be copied out above.
        out.windows.push_back(std::move(result));
    }
    summarise(out, _tokenizer);
    out.timing.total_ms = ms_since(started);
    return out;
}

}  // namespace qm::whisper
