/*
 * Runs speech recognition on this machine: loads the models, starts and stops recordings, and
 * hands settings and callbacks to them. initialize() has to succeed first, as it creates the
 * models and the worker; start_recording() then builds a RecordingPipeline from the current
 * settings, and stop_recording() takes it away again. The setters only change fields under mutex_,
 * so a running recording keeps what it started with. actions_mutex_ is taken before mutex_, and
 * mutex_ is released around model loading, opening the audio and waiting.
 */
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

// hardware_concurrency() may return 0 when the count is unknown, which the clamp turns into 1
// thread; 6 cores give 3 and 16 give 4.
int default_threads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 4);
}

}  // namespace

// Different requests can map to the same type: going from int8 to int8_float16 leaves int8 here,
// so refresh_models() sees no change and loads nothing.
std::string RealtimeTranscriptionEngine::cpu_compute_type(const std::string& requested) {
    return requested == "float32" ? "float32" : "int8";
}

// Members are initialised in the order the header declares them, so threads_ reads options_, and
// compute_type_ and previews_ read params_, after those were moved in. Reordering the declarations
// would break that.
RealtimeTranscriptionEngine::RealtimeTranscriptionEngine(RealtimeEngineParams params, EngineOptions options)
    : options_(std::move(options)),
      threads_(options_.threads > 0 ? options_.threads : default_threads()),
      params_(std::move(params)),
      compute_type_(cpu_compute_type(params_.compute_type)),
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

void RealtimeTranscriptionEngine::set_recording_settings(const RealtimeEngineParams& params) {
    std::lock_guard lock(mutex_);
    const std::string model = params_.model;
    const std::string device = params_.device;
    params_ = params;
    // The models the engine was built with stay: a change of these is a reload. The name and
    // the microphone are the next recording's.
    params_.model = model;
    params_.device = device;
    compute_type_ = cpu_compute_type(params_.compute_type);
    previews_ = params_.enable_realtime_transcription && !params_.realtime_model.empty();
}

RealtimeEngineParams RealtimeTranscriptionEngine::params() const {
    std::lock_guard lock(mutex_);
    return params_;
}

bool RealtimeTranscriptionEngine::previews_enabled() const {
    std::lock_guard lock(mutex_);
    return previews_;
}

std::optional<std::string> RealtimeTranscriptionEngine::compute_type() const {
    std::lock_guard lock(mutex_);
    return loaded_choice_.main.empty() ? compute_type_ : loaded_choice_.compute_type;
}

// The caller holds mutex_. An empty preview name stands for no preview model wanted.
ModelChoice RealtimeTranscriptionEngine::choice_locked() const {
    ModelChoice choice;
    choice.main = params_.model;
    choice.preview = previews_ ? params_.realtime_model : std::string();
    choice.compute_type = compute_type_;
    choice.threads = threads_;
    return choice;
}

// Enters and leaves with the lock held but gives it up while loading, so the caller has to check
// the engine's state again afterwards.
void RealtimeTranscriptionEngine::refresh_models(std::unique_lock<std::mutex>& lock) {
    ModelChoice wanted = choice_locked();
    // Previews switched off need nothing new: the loaded preview model just rests.
    const bool same_preview = wanted.preview.empty() || wanted.preview == loaded_choice_.preview;
    if (same_preview && wanted.compute_type == loaded_choice_.compute_type) return;
    wanted.allow_download = false;  // a start does not wait for a download
    lock.unlock();
    std::optional<LoadedModels> models;
    try {
        models = load_models(*options_.models, wanted, [](const std::string&) {}, [this] { return stopped_.load(); });
    } catch (const std::exception& e) {
        engine_log()->warn("The changed models are not used: {}", e.what());
    }
    lock.lock();
    // A failed load keeps the old models and loaded_choice_, so recording goes on with them and
    // the next start tries again.
    if (!models) return;
    models_ = std::move(models);
    loaded_choice_ = wanted;
}

void RealtimeTranscriptionEngine::report(const std::string& message) {
    ProgressCallback callback;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied so that it runs without mutex_; one that calls back into the
        // engine would otherwise deadlock.
        callback = progress_callback_;
    }
    engine_log()->info("{}", message);
    if (callback) callback(message);
}

bool RealtimeTranscriptionEngine::initialize() {
    if (ready_) return true;
    // Cleared before loading starts, so that a stop() during the load sets it again and the cancel
    // check below sees it.
    stopped_ = false;
    ModelChoice choice;
    {
        std::lock_guard lock(mutex_);
        choice = choice_locked();
        if (params_.device != "cpu") engine_log()->warn("Device {} is not available here: using the CPU", params_.device);
    }
    LoadedModels models = load_models(*options_.models, choice, [this](const std::string& m) { report(m); },
                                      [this] { return stopped_.load(); });
    std::lock_guard lock(mutex_);
    // Checked under mutex_: either the stop is seen here, or stop() takes the lock later and
    // clears what is stored below.
    if (stopped_) return false;
    models_ = std::move(models);
    loaded_choice_ = choice;
    worker_ = std::make_shared<InferenceWorker>();
    ready_ = true;
    engine_log()->info("On-device engine ready: {} ({}, {} threads){}", models_->main.name, choice.compute_type,
                       threads_, previews_ ? ", previews from " + models_->preview.name : std::string());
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
    refresh_models(lock);
    // The lock was released meanwhile, and a stop() already past its stop_recording() call may
    // have cleared the models and the worker.
    if (!ready_ || !models_) return false;
    const bool previews = previews_ && models_->preview.recogniser;
    PipelineSettings settings;
    settings.segmenter = {params_.pre_recording_buffer_duration, params_.post_speech_silence_duration,
                          params_.min_length_of_recording, params_.min_gap_between_recordings};
    // Out-of-range settings are pulled to the nearest limit before narrowing to int: a sensitivity
    // of 7 becomes 3, a beam size of 0 becomes 1.
    settings.webrtc_sensitivity = static_cast<int>(std::clamp<std::int64_t>(params_.webrtc_sensitivity, 0, 3));
    settings.silero_sensitivity = params_.silero_sensitivity;
    settings.previews = previews;
    settings.preview_pause = params_.realtime_processing_pause;
    settings.beam_size = static_cast<int>(std::clamp<std::int64_t>(params_.beam_size, 1, 16));
    settings.language = params_.language.empty() ? "en" : params_.language;
    settings.prompt = recognition_prompt(params_.initial_prompt, terms_);
    settings.user_name = params_.user_name;
    settings.long_utterance_seconds = options_.long_utterance_seconds;

    PipelineOutputs outputs;
    outputs.preview = preview_callback_;
    outputs.final = final_callback_;
    // Captures a copy of the callback, so the audio thread needs neither mutex_ nor the engine to
    // report a failure.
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
        // Moving leaves pipeline_ empty, so a second call returns at once, and status calls are
        // not blocked during the wait below.
        pipeline = std::move(pipeline_);
    }
    if (!pipeline) return;
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
    if (!pipeline->stop(deadline)) {
        engine_log()->warn("The last finals did not finish within {} ms", options_.stop_wait.count());
    }
}

void RealtimeTranscriptionEngine::stop() {
    // Set before stop_recording(), which waits for actions_mutex_: a start that is loading changed
    // models holds it, and this flag ends that load.
    stopped_ = true;  // ends a running initialize()
    stop_recording();
    std::shared_ptr<InferenceWorker> worker;
    {
        std::lock_guard lock(mutex_);
        ready_ = false;
        // The worker goes after the recording whose jobs refer to it, and is destroyed outside
        // mutex_, since a final callback still running may need that lock.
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
    status.compute_type = loaded_choice_.main.empty() ? compute_type_ : loaded_choice_.compute_type;
    status.threads = threads_;
    // One meter serves all recordings of this engine, so the measured factor carries over from one
    // to the next.
    status.real_time_factor = load_->real_time_factor();
    // A running pipeline knows whether previews keep up; without one the setting is reported.
    status.previews = pipeline_ ? pipeline_->previews_running() : previews_;
    status.finals_waiting = worker_ ? worker_->finals_waiting() : 0;
    return status;
}

}  // namespace qm::on_device
