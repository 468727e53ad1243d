#pragma once

#include "core/realtime_engine_params.h"
#include "core/transcription_engine.h"
#include "on_device/model_loading.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::on_device {

class AudioSource;
class InferenceWorker;
class LoadMeter;
class ModelBackend;
class RecordingPipeline;

// What the product takes from its environment and tests replace.
struct EngineOptions {
    std::shared_ptr<ModelBackend> models;  // default: the model store and Whisper
    // The audio of each recording; default: the microphone.
    std::function<std::unique_ptr<AudioSource>(std::optional<int> device_index)> audio;
    int threads = 0;  // 0: half the cores, at least 1, at most 4
    std::chrono::milliseconds stop_wait{5000};
    double long_utterance_seconds = 15.0;
};

// Local mode: the microphone transcribed on this machine. Voice activity cuts the audio into
// utterances; each one's final comes from the main model, and while it is spoken the preview
// model shows what it has so far. Inference runs on a thread of the engine's own, callbacks
// arrive on it (previews, finals) or on the audio thread (a failed microphone).
class RealtimeTranscriptionEngine : public TranscriptionEngine {
public:
    explicit RealtimeTranscriptionEngine(RealtimeEngineParams params, EngineOptions options = {});
    ~RealtimeTranscriptionEngine() override;
    RealtimeTranscriptionEngine(const RealtimeTranscriptionEngine&) = delete;
    RealtimeTranscriptionEngine& operator=(const RealtimeTranscriptionEngine&) = delete;

    void set_callbacks(ResultCallback realtime_callback, ResultCallback final_callback) override;
    void set_link_callback(LinkCallback callback) override;
    void set_progress_callback(ProgressCallback callback) override;
    void set_vocabulary(const RecognitionVocabulary& vocabulary) override;
    // Taken by the next start_recording: segmentation, detector, previews, beams, language,
    // prompt; a changed compute type or preview model is loaded then, from the cache only.
    void set_recording_settings(const RealtimeEngineParams& params) override;

    // Finds, fetches and loads the models; throws with a message worded for the user. A stop
    // from another thread ends it (a download within a moment, resumable later).
    bool initialize() override;
    bool is_ready() const override { return ready_.load(); }
    bool start_recording() override;
    // Transcribes what was said up to now and delivers it before returning (within stop_wait).
    void stop_recording() override;
    void stop() override;

    std::optional<std::string> device() const override { return std::string("cpu"); }
    std::optional<std::string> compute_type() const override;
    std::optional<std::string> _last_error() const override;
    std::optional<LocalRecogniserStatus> local_recogniser() const override;

    RealtimeEngineParams params() const;
    bool previews_enabled() const;
    int threads() const { return threads_; }

    // "float32" for float32; "int8" for int8 and anything this build cannot do on the CPU.
    static std::string cpu_compute_type(const std::string& requested);

private:
    void report(const std::string& message);
    ModelChoice choice_locked() const;
    // Loads what the settings now ask for when it differs from what is loaded (cache only).
    void refresh_models(std::unique_lock<std::mutex>& lock);

    EngineOptions options_;
    const int threads_;

    mutable std::mutex mutex_;  // guards everything below; never held across a pass or a wait
    RealtimeEngineParams params_;
    std::string compute_type_;
    bool previews_ = false;
    ModelChoice loaded_choice_;
    ResultCallback preview_callback_;
    ResultCallback final_callback_;
    LinkCallback link_callback_;
    ProgressCallback progress_callback_;
    std::vector<std::string> terms_;
    std::optional<LoadedModels> models_;
    std::shared_ptr<InferenceWorker> worker_;
    std::shared_ptr<RecordingPipeline> pipeline_;
    std::optional<std::string> last_error_;
    const std::shared_ptr<LoadMeter> load_;

    std::mutex actions_mutex_;  // one start, stop or stop_recording at a time
    std::atomic<bool> ready_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace qm::on_device
