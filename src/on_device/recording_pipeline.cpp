/*
 * Turns one recording into preview and final texts on two threads. The audio thread reads blocks,
 * splits them into frames, lets the detector and segmenter find utterances, and queues copies of
 * the audio as jobs; the worker runs the models on them and calls the outputs. open_id_ tells a
 * job whether its utterance is still open, and cut_ carries the other way how much of a long
 * utterance is already delivered. The object has to be owned by a shared_ptr, since each job holds
 * one, and stop() joins the audio thread before it waits for finals.
 */
#include "on_device/recording_pipeline.h"

#include "on_device/inference_worker.h"
#include "on_device/load_meter.h"
#include "on_device/on_device_log.h"
#include "on_device/recognition_prompt.h"
#include "on_device/text_words.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace qm::on_device {
namespace {

constexpr std::size_t kFrame = UtteranceSegmenter::kFrameSamples;
constexpr double kRate = UtteranceSegmenter::kSampleRate;

// The start of the quietest 10 ms frame in [from, to) (sample positions, clamped).
std::size_t quietest_frame(const std::vector<float>& samples, double from, double to) {
    // Start of the last whole frame. With less than one frame it is 0, the loop does not run and
    // the result is 0.
    const auto last = samples.size() >= kFrame ? samples.size() - kFrame : 0;
    std::size_t begin = static_cast<std::size_t>(std::clamp(from, 0.0, static_cast<double>(last)));
    std::size_t end = static_cast<std::size_t>(std::clamp(to, 0.0, static_cast<double>(last)));
    begin -= begin % kFrame;
    std::size_t best = end;
    double quietest = std::numeric_limits<double>::max();
    for (std::size_t at = begin; at + kFrame <= samples.size() && at <= end; at += kFrame) {
        double energy = 0;
        for (std::size_t i = at; i < at + kFrame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        // Strictly less, so among equally quiet frames, such as digital silence, the earliest
        // wins.
        if (energy < quietest) {
            quietest = energy;
            best = at;
        }
    }
    return best;
}

}  // namespace

RecordingPipeline::RecordingPipeline(PipelineSettings settings, LoadedModels models,
                                     InferenceWorker& worker, std::shared_ptr<LoadMeter> load,
                                     std::unique_ptr<AudioSource> source, PipelineOutputs outputs)
    : settings_(std::move(settings)),
      models_(std::move(models)),
      worker_(worker),
      load_(std::move(load)),
      source_(std::move(source)),
      outputs_(std::move(outputs)),
      filter_(settings_.silero_sensitivity),
      detector_(settings_.webrtc_sensitivity),
      segmenter_(settings_.segmenter),
      scheduler_(settings_.preview_pause) {
    previews_running_ = settings_.previews && models_.preview.recogniser;
}

// The thread uses a bare this, so it is joined before the members go. After a failed start() there
// is no thread to join.
RecordingPipeline::~RecordingPipeline() {
    stop_requested_ = true;
    if (source_) source_->wake();
    if (thread_.joinable()) thread_.join();
}

void RecordingPipeline::start() {
    source_->start();
    thread_ = std::thread([this] { run(); });
}

bool RecordingPipeline::stop(std::chrono::steady_clock::time_point deadline) {
    stop_requested_ = true;
    source_->wake();
    // Joined before waiting, because run() queues the last final on its way out and an earlier
    // wait could miss it.
    if (thread_.joinable()) thread_.join();
    return worker_.wait_for_finals(deadline);
}

bool RecordingPipeline::previews_running() const { return previews_running_; }

// Time counted in samples, not by the clock, so the pauses between passes are measured in audio
// heard.
double RecordingPipeline::audio_now() const { return static_cast<double>(segmenter_.stream_samples()) / kRate; }

void RecordingPipeline::run() {
    const auto log = engine_log();
    std::vector<float> block;
    while (!stop_requested_) {
        block.clear();
        if (!source_->read(block, std::chrono::milliseconds(100))) {
            // No audio within 100 ms is no error by itself: a stop is looked at first, then a
            // failure, and otherwise the read is repeated.
            if (stop_requested_) break;
            if (auto why = source_->failure()) {
                log->error("Audio capture failed: {}", *why);
                try {
                    source_->stop();
                } catch (...) {
                }
                if (auto rest = segmenter_.flush()) end_utterance(std::move(*rest), segmenter_.start_sample());
                if (outputs_.failed) outputs_.failed(*why);
                return;
            }
            continue;
        }
        process(block);
        after_block();
    }
    // What the device captured before the stop is still queued: it belongs to the last words.
    try {
        source_->stop();
    } catch (const std::exception& e) {
        log->warn("Stopping the audio stream: {}", e.what());
    }
    // Zero wait: takes only what is queued. after_block() is left out, so no new previews or long
    // passes start, and a cut still pending is not applied; strip_overlap() in run_final() then
    // drops the words heard again.
    for (block.clear(); source_->read(block, std::chrono::milliseconds(0)); block.clear()) process(block);
    if (auto rest = segmenter_.flush()) end_utterance(std::move(*rest), segmenter_.start_sample());
}

void RecordingPipeline::process(const std::vector<float>& block) {
    carry_.insert(carry_.end(), block.begin(), block.end());
    std::size_t at = 0;
    // Only whole frames are pushed: from two and a half frames, two go on and the half stays in
    // carry_ for the next block.
    for (; carry_.size() - at >= kFrame; at += kFrame) {
        const std::span<const float> frame(carry_.data() + at, kFrame);
        const bool speech = detector_.is_speech(frame);
        switch (segmenter_.push(frame, speech)) {
            case UtteranceSegmenter::Event::started:
                open_id_ = ++next_id_;
                scheduler_.utterance_started(audio_now());
                last_long_pass_ = audio_now();
                break;
            case UtteranceSegmenter::Event::ended:
                end_utterance(segmenter_.take(), segmenter_.start_sample());
                break;
            case UtteranceSegmenter::Event::discarded:
                open_id_ = 0;
                break;
            case UtteranceSegmenter::Event::none:
                break;
        }
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
}

void RecordingPipeline::end_utterance(std::vector<float> samples, std::int64_t start_sample) {
    // Closing the id first makes a preview that is still running drop its result.
    std::uint64_t id = open_id_.exchange(0);
    // A fresh id keeps 0 out of the jobs, since committed_id_ also starts at 0 and would match.
    if (id == 0) id = ++next_id_;
    if (samples.empty()) return;
    worker_.drop_optional();  // a preview of it would come after its final
    Utterance utterance{id, std::move(samples), start_sample};
    worker_.submit_final([self = shared_from_this(), utterance = std::move(utterance)] {
        self->run_final(utterance);
    });
}

void RecordingPipeline::apply_cut() {
    std::optional<std::pair<std::uint64_t, std::int64_t>> cut;
    {
        std::lock_guard lock(cut_mutex_);
        cut.swap(cut_);
    }
    // The utterance may have ended since the worker asked; the cut is then dropped, because its
    // position belongs to other audio.
    if (!cut || cut->first != open_id_.load() || !segmenter_.open()) return;
    if (cut->second > segmenter_.start_sample()) {
        // Both positions count from the start of the recording, so audio added since the pass does
        // not matter: a start of 32000 and a cut at 80000 drop 48000 samples.
        segmenter_.drop_front(static_cast<std::size_t>(cut->second - segmenter_.start_sample()));
    }
}

// A window holds 30 s: an utterance that reaches its end without two passes agreeing is cut
// at the quietest moment of its last three seconds, and the rest goes on as a new one.
void RecordingPipeline::cut_full_window() {
    const auto& samples = segmenter_.samples();
    const std::size_t cut = quietest_frame(samples, static_cast<double>(samples.size()) - 3 * kRate,
                                           static_cast<double>(samples.size()));
    std::vector<float> piece(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::int64_t start = segmenter_.start_sample();
    segmenter_.drop_front(cut);
    end_utterance(std::move(piece), start);
    // end_utterance() left open_id_ at 0, but the rest is still open in the segmenter and needs an
    // id of its own.
    open_id_ = ++next_id_;
    scheduler_.utterance_started(audio_now());
}

void RecordingPipeline::after_block() {
    // First, as a cut shortens the utterance and can keep it below the window limit.
    apply_cut();
    if (!segmenter_.open()) return;
    const double now = audio_now();
    if (segmenter_.seconds() >= settings_.max_window_seconds) {
        cut_full_window();
        return;
    }
    const auto snapshot = [&] {
        return Utterance{open_id_.load(), segmenter_.samples(), segmenter_.start_sample()};
    };
    if (segmenter_.seconds() >= settings_.long_utterance_seconds &&
        now - last_long_pass_ >= settings_.long_pass_every_seconds) {
        // A long pass goes before a preview. If the worker refuses it, last_long_pass_ stays as it
        // was, so it is tried again after the next block.
        if (worker_.try_submit_optional([self = shared_from_this(), u = snapshot()] { self->run_long_pass(u); })) {
            last_long_pass_ = now;
            return;
        }
    }
    if (!settings_.previews || !models_.preview.recogniser) return;
    const double factor = load_->real_time_factor();
    // No interval means that previews are paused at this load; the flag is what the status
    // reports.
    previews_running_ = scheduler_.interval(factor).has_value();
    if (!scheduler_.poll(now, worker_.busy(), factor)) return;
    worker_.try_submit_optional([self = shared_from_this(), u = snapshot()] { self->run_preview(u); });
}

std::optional<Recognition> RecordingPipeline::recognise(SpeechRecogniser& model, const Utterance& utterance,
                                                        const RecognitionRequest& request, bool count_load) {
    const auto began = std::chrono::steady_clock::now();
    try {
        Recognition recognition = model.transcribe(utterance.samples, request);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        // Counts only passes of the main model; run_preview() passes false, so the other model's
        // speed does not mix in.
        if (count_load) load_->add(took.count(), static_cast<double>(utterance.samples.size()) / kRate);
        return recognition;
    } catch (const std::exception& e) {
        engine_log()->error("Transcription failed: {}", e.what());
        return std::nullopt;
    }
}

TranscriptionResult RecordingPipeline::result(const std::string& text, bool is_final, std::int64_t start_sample,
                                              std::int64_t end_sample) const {
    TranscriptionResult r = TranscriptionResult::make(text, is_final, settings_.user_name);
    // Multiplies before the integer division, which would otherwise round down to whole seconds:
    // 1.5 s of samples give 1500, not 1000.
    r.audio = AudioSpan{0, start_sample * 1000 / static_cast<std::int64_t>(kRate),
                        end_sample * 1000 / static_cast<std::int64_t>(kRate), true};
    return r;
}

void RecordingPipeline::run_final(const Utterance& utterance) {
    const bool continued = committed_id_ == utterance.id && !committed_words_.empty();
    RecognitionRequest request;
    request.language = models_.main.english_forced ? "en" : settings_.language;
    request.beam_size = settings_.beam_size;
    request.no_speech_threshold = filter_.no_speech_threshold();
    request.initial_prompt = continued ? recognition_prompt(settings_.prompt, {}, join_words(committed_words_, 0, committed_words_.size()))
                                       : settings_.prompt;
    const auto recognition = recognise(*models_.main.recogniser, utterance, request, true);
    std::vector<std::string> committed;
    // Taken out even when the pass failed: once its final has run, the utterance needs them no
    // more.
    if (committed_id_ == utterance.id) committed.swap(committed_words_);
    agreement_.reset();
    if (!recognition) return;
    if (const auto why = filter_.refuse(*recognition)) {
        engine_log()->debug("Final refused ({}): {}", *why, recognition->text);
        return;
    }
    const auto words = strip_overlap(committed, split_words(recognition->text));
    if (words.empty()) return;
    const auto end = utterance.start_sample + static_cast<std::int64_t>(utterance.samples.size());
    if (outputs_.final) outputs_.final(result(join_words(words, 0, words.size()), true, utterance.start_sample, end));
}

void RecordingPipeline::run_preview(const Utterance& utterance) {
    // The utterance may have ended while the job waited; returning here saves the whole pass.
    if (open_id_.load() != utterance.id || !models_.preview.recogniser) return;
    RecognitionRequest request;
    request.language = models_.preview.english_forced ? "en" : settings_.language;
    request.beam_size = 1;
    request.temperature_fallback = false;
    request.no_speech_threshold = filter_.no_speech_threshold();
    const auto recognition = recognise(*models_.preview.recogniser, utterance, request, false);
    if (!recognition || filter_.refuse(*recognition)) return;
    // The utterance may have ended while the pass ran: its final is on the way.
    if (open_id_.load() != utterance.id) return;
    const auto end = utterance.start_sample + static_cast<std::int64_t>(utterance.samples.size());
    if (outputs_.preview) outputs_.preview(result(recognition->text, false, utterance.start_sample, end));
}

void RecordingPipeline::run_long_pass(const Utterance& utterance) {
    if (open_id_.load() != utterance.id) return;
    if (committed_id_ != utterance.id) {
        committed_id_ = utterance.id;
        committed_words_.clear();
        agreement_.reset();
    }
    RecognitionRequest request;
    request.language = models_.main.english_forced ? "en" : settings_.language;
    request.beam_size = settings_.beam_size;
    request.no_speech_threshold = filter_.no_speech_threshold();
    request.initial_prompt =
        recognition_prompt(settings_.prompt, {}, join_words(committed_words_, 0, committed_words_.size()));
    const auto recognition = recognise(*models_.main.recogniser, utterance, request, true);
    if (!recognition || filter_.refuse(*recognition)) return;
    const auto words = strip_overlap(committed_words_, split_words(recognition->text));
    const auto agreed = agreement_.update(words);
    // If the utterance ended during the pass, nothing is committed here: its final covers the
    // audio still held.
    if (agreed.empty() || open_id_.load() != utterance.id) return;
    // Where the piece ends: its share of the text, moved back to the quietest moment of the
    // second before. The audio kept may then hold the piece's last words again, which are
    // dropped as overlap, rather than lose the start of the next.
    const std::string piece = join_words(agreed, 0, agreed.size());
    const std::string all = join_words(words, 0, words.size());
    // With 30 of 120 characters agreed in 16 s of audio, share is 0.25 and the estimate 4 s, so
    // the quietest frame is sought between 3 and 4 s. The 1 avoids dividing by zero.
    const double share = static_cast<double>(piece.size()) / static_cast<double>(std::max<std::size_t>(all.size(), 1));
    const double estimate = share * static_cast<double>(utterance.samples.size());
    const std::size_t cut = quietest_frame(utterance.samples, estimate - 1.0 * kRate, estimate);
    if (outputs_.final) outputs_.final(result(piece, true, utterance.start_sample,
                                              utterance.start_sample + static_cast<std::int64_t>(cut)));
    // Kept for the next pass, as part of its prompt and to strip the repeats.
    committed_words_.insert(committed_words_.end(), agreed.begin(), agreed.end());
    std::lock_guard lock(cut_mutex_);
    // Only a request: the segmenter belongs to the audio thread, which applies it in apply_cut()
    // after its next block.
    cut_ = std::make_pair(utterance.id, utterance.start_sample + static_cast<std::int64_t>(cut));
}

}  // namespace qm::on_device
