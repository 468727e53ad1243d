/*
 * Plain value holder for the engine's constructor arguments, with a default for each; it checks no
 * ranges, so values pass through as they were set.
 */
#pragma once

#include <cstdint>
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
    // Empty means no device was chosen, which keeps that case distinct from index 0.
    std::optional<int> input_device_index;
    std::string user_name;
};

}  // namespace qm
