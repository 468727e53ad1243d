#include "on_device/realtime_transcription_engine.h"

#include "core/console.h"
#include "on_device/inference_worker.h"
#include "on_device/load_meter.h"
#include "on_device/microphone_source.h"
#include "on_device/model_backend.h"
#include "on_device/on_device_log.h"
#include "on_device/recognition_prompt.h"
#include "on_device/recording_pipeline.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

namespace qm::on_device {
namespace {

int default_threads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 4);
}

}  // namespace

std::string RealtimeTranscriptionEngine::cpu_compute_type(const std::string& requested) {
    return requested == "float32" ? "float32" : "int8";
}

RealtimeTranscriptionEngine::RealtimeTranscriptionEngine(RealtimeEngineParams params, EngineOptions options)
    : params_(std::move(params)),
      options_(std::move(options)),
      compute_type_(cpu_compute_type(params_.compute_type)),
      threads_(options_.threads > 0 ? options_.threads : default_threads()),
      previews_(params_.enable_realtime_transcription && !params_.realtime_model.empty()),
      load_(std::make_shared<LoadMeter>()) {
    if (!options_.models) options_.models = whisper_model_backend();
    if (!options_.audio) {
        options_.audio = [](std::optional<int> index) { return std::make_unique<MicrophoneSource>(index); };
    }
}

RealtimeTranscriptionEngine::~RealtimeTranscriptionEngine() {
    try {
        stop();
    } catch (...) {
    }
}

void RealtimeTranscriptionEngine::set_callbacks(ResultCallback realtime_callback, ResultCallback final_callback) {
    std::lock_guard lock(mutex_);
    preview_callback_ = std::move(realtime_callback);
    final_callback_ = std::move(final_callback);
}

void RealtimeTranscriptionEngine::set_link_callback(LinkCallback callback) {
    std::lock_guard lock(mutex_);
    link_callback_ = std::move(callback);
}

void RealtimeTranscriptionEngine::set_progress_callback(ProgressCallback callback) {
    std::lock_guard lock(mutex_);
    progress_callback_ = std::move(callback);
}

void RealtimeTranscriptionEngine::set_vocabulary(const RecognitionVocabulary& vocabulary) {
    std::lock_guard lock(mutex_);
    terms_ = vocabulary.terms;  // the next recording's prompt
}

void RealtimeTranscriptionEngine::report(const std::string& message) {
    ProgressCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = progress_callback_;
    }
    engine_log()->info("{}", message);
    if (callback) callback(message);
}

bool RealtimeTranscriptionEngine::initialize() {
    if (ready_) return true;
    stopped_ = false;
    ModelChoice choice;
    choice.main = params_.model;
    choice.preview = previews_ ? params_.realtime_model : std::string();
    choice.compute_type = compute_type_;
    choice.threads = threads_;
    if (params_.device != "cpu") engine_log()->warn("Device {} is not available here: using the CPU", params_.device);
    LoadedModels models = load_models(*options_.models, choice, [this](const std::string& m) { report(m); },
                                      [this] { return stopped_.load(); });
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    models_ = std::move(models);
    worker_ = std::make_shared<InferenceWorker>();
    ready_ = true;
    engine_log()->info("On-device engine ready: {} ({}, {} threads){}", models_->main.name, compute_type_, threads_,
                       previews_ ? ", previews from " + models_->preview.name : std::string());
    return true;
}

bool RealtimeTranscriptionEngine::start_recording() {
    std::lock_guard actions(actions_mutex_);
    std::unique_lock lock(mutex_);
    if (!ready_ || !models_) {
        last_error_ = "Engine not initialised";
        return false;
    }
    if (pipeline_) return true;
    PipelineSettings settings;
    settings.segmenter = {params_.pre_recording_buffer_duration, params_.post_speech_silence_duration,
                          params_.min_length_of_recording, params_.min_gap_between_recordings};
    settings.webrtc_sensitivity = static_cast<int>(std::clamp<std::int64_t>(params_.webrtc_sensitivity, 0, 3));
    settings.silero_sensitivity = params_.silero_sensitivity;
    settings.previews = previews_;
    settings.preview_pause = params_.realtime_processing_pause;
    settings.beam_size = static_cast<int>(std::clamp<std::int64_t>(params_.beam_size, 1, 16));
    settings.language = params_.language.empty() ? "en" : params_.language;
    settings.prompt = recognition_prompt(params_.initial_prompt, terms_);
    settings.user_name = params_.user_name;
    settings.long_utterance_seconds = options_.long_utterance_seconds;

    PipelineOutputs outputs;
    outputs.preview = preview_callback_;
    outputs.final = final_callback_;
    outputs.failed = [link = link_callback_](const std::string& why) {
        if (link) link(LinkEvent::gave_up, "Microphone error: " + why);
    };
    auto pipeline = std::make_shared<RecordingPipeline>(settings, *models_, *worker_, load_,
                                                        options_.audio(params_.input_device_index), outputs);
    lock.unlock();
    try {
        pipeline->start();  // PortAudio may block: no lock held
    } catch (const std::exception& e) {
        engine_log()->error("Failed to open audio stream: {}", e.what());
        console::print_line(std::string("ERROR: Failed to open audio stream: ") + e.what());
        lock.lock();
        last_error_ = std::string("Audio stream error: ") + e.what();
        return false;
    }
    lock.lock();
    pipeline_ = std::move(pipeline);
    return true;
}

void RealtimeTranscriptionEngine::stop_recording() {
    std::lock_guard actions(actions_mutex_);
    std::shared_ptr<RecordingPipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        pipeline = std::move(pipeline_);
    }
    if (!pipeline) return;
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
    if (!pipeline->stop(deadline)) {
        engine_log()->warn("The last finals did not finish within {} ms", options_.stop_wait.count());
    }
}

void RealtimeTranscriptionEngine::stop() {
    stopped_ = true;  // ends a running initialize()
    stop_recording();
    std::shared_ptr<InferenceWorker> worker;
    {
        std::lock_guard lock(mutex_);
        ready_ = false;
        worker = std::move(worker_);
        models_.reset();
    }
    worker.reset();  // joins once its running pass ends
}

std::optional<std::string> RealtimeTranscriptionEngine::_last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::optional<LocalRecogniserStatus> RealtimeTranscriptionEngine::local_recogniser() const {
    std::lock_guard lock(mutex_);
    LocalRecogniserStatus status;
    status.model = models_ ? models_->main.name : params_.model;
    if (previews_) status.realtime_model = models_ ? models_->preview.name : params_.realtime_model;
    status.compute_type = compute_type_;
    status.threads = threads_;
    status.real_time_factor = load_->real_time_factor();
    status.previews = pipeline_ ? pipeline_->previews_running() : previews_;
    status.finals_waiting = worker_ ? worker_->finals_waiting() : 0;
    return status;
}

}  // namespace qm::on_device
