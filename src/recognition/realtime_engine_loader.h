#pragma once

#include "core/transcription_engine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// The named parameters of the on-device engine's constructor.
struct RealtimeEngineParams {
    std::string model;
    std::string device;
    std::string language;
    std::string compute_type;
    bool enable_realtime_transcription = false;
    std::string realtime_model;
    double realtime_processing_pause = 0.1;
    double silero_sensitivity = 0.4;
    bool silero_use_onnx = true;
    std::int64_t webrtc_sensitivity = 3;
    double post_speech_silence_duration = 0.3;
    double min_length_of_recording = 0.5;
    double min_gap_between_recordings = 0.0;
    double pre_recording_buffer_duration = 0.2;
    std::int64_t beam_size = 5;
    std::string initial_prompt;
    bool no_log_file = true;
    std::optional<int> input_device_index;
    std::string user_name;
};

using RealtimeEngineFactory =
    std::function<std::shared_ptr<TranscriptionEngine>(const RealtimeEngineParams&)>;

// The optional on-device engine. This build does not provide one; a build (or a test) that
// does registers its factory. A successful lookup is remembered for the life of the process;
// a failed one is tried again at the next need.
std::optional<RealtimeEngineFactory> lookup_realtime_engine();
void register_realtime_engine(RealtimeEngineFactory factory);

}  // namespace qm
