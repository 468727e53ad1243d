#pragma once

#include "core/transcription_result.h"
#include "on_device/audio_source.h"
#include "on_device/hallucination_filter.h"
#include "on_device/model_loading.h"
#include "on_device/prefix_agreement.h"
#include "on_device/preview_scheduler.h"
#include "on_device/utterance_segmenter.h"
#include "on_device/voice_activity_detector.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::on_device {

class InferenceWorker;
class LoadMeter;

struct PipelineSettings {
    SegmenterSettings segmenter;
    int webrtc_sensitivity = 3;
    double silero_sensitivity = 0.4;
    bool previews = true;
    double preview_pause = 0.5;
    int beam_size = 5;
    std::string language = "en";
    std::string prompt;  // initial prompt and vocabulary terms
    std::string user_name;
    // Past this, an utterance is committed in pieces; at the window's end it is cut.
    double long_utterance_seconds = 15.0;
    double long_pass_every_seconds = 1.0;
    double max_window_seconds = 28.0;
};

struct PipelineOutputs {
    std::function<void(const TranscriptionResult&)> preview;
    std::function<void(const TranscriptionResult&)> final;
    // The audio source failed mid-recording; called once, on the audio thread.
    std::function<void(const std::string&)> failed;
};

// One recording: the audio thread (detector, segmenter, scheduling) and the passes it hands
// the inference worker. Shared by the jobs it queues, so it lives until the last has run.
class RecordingPipeline : public std::enable_shared_from_this<RecordingPipeline> {
public:
    // `worker` outlives the pipeline's audio thread and every job it queued (the engine stops
    // the pipeline, then the worker).
    RecordingPipeline(PipelineSettings settings, LoadedModels models, InferenceWorker& worker,
                      std::shared_ptr<LoadMeter> load, std::unique_ptr<AudioSource> source,
                      PipelineOutputs outputs);
    ~RecordingPipeline();
    RecordingPipeline(const RecordingPipeline&) = delete;
    RecordingPipeline& operator=(const RecordingPipeline&) = delete;

    // Opens the source (throws std::runtime_error) and starts the audio thread.
    void start();
    // Ends capture, hands what was said up to now to the worker as a final, and waits for
    // every final until `deadline`. Returns false when the wait ran out.
    bool stop(std::chrono::steady_clock::time_point deadline);

    bool previews_running() const;

private:
    struct Utterance {
        std::uint64_t id = 0;
        std::vector<float> samples;
        std::int64_t start_sample = 0;  // in the recording
    };

    void run();
    void process(const std::vector<float>& block);
    void after_block();
    void end_utterance(std::vector<float> samples, std::int64_t start_sample);
    void apply_cut();
    void cut_full_window();

    // Worker side.
    void run_final(const Utterance& utterance);
    void run_preview(const Utterance& utterance);
    void run_long_pass(const Utterance& utterance);
    std::optional<Recognition> recognise(SpeechRecogniser& model, const Utterance& utterance,
                                         const RecognitionRequest& request, bool count_load);
    TranscriptionResult result(const std::string& text, bool is_final, std::int64_t start_sample,
                               std::int64_t end_sample) const;
    double audio_now() const;

    const PipelineSettings settings_;
    const LoadedModels models_;
    InferenceWorker& worker_;
    const std::shared_ptr<LoadMeter> load_;
    std::unique_ptr<AudioSource> source_;
    const PipelineOutputs outputs_;
    const HallucinationFilter filter_;

    // Audio thread only.
    VoiceActivityDetector detector_;
    UtteranceSegmenter segmenter_;
    PreviewScheduler scheduler_;
    std::vector<float> carry_;
    std::vector<double> levels_;  // the open utterance's level per 10 ms frame
    std::uint64_t next_id_ = 0;
    double last_long_pass_ = 0.0;

    // Read by the worker: the open utterance (0: none); previews of others are dropped.
    std::atomic<std::uint64_t> open_id_{0};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> previews_running_{false};

    // A piece committed by a long pass: the worker asks, the audio thread cuts.
    std::mutex cut_mutex_;
    std::optional<std::pair<std::uint64_t, std::int64_t>> cut_;  // utterance, recording sample

    // Worker only: what was committed of the utterance being committed in pieces.
    std::uint64_t committed_id_ = 0;
    std::vector<std::string> committed_words_;
    PrefixAgreement agreement_;

    std::thread thread_;
};

}  // namespace qm::on_device
