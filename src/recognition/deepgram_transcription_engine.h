#pragma once

#include "core/transcription_engine.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class AudioCapture;
class Config;
class RecordingSession;
struct ConversationSettings;
struct StreamStatus;

// The recognition engine of the two cloud modes: captures the microphone and streams it to
// the managed proxy or to Deepgram over one WebSocket per recording, delivering previews,
// finals, errors and credit warnings through its callbacks on the engine thread.
class DeepgramTranscriptionEngine : public TranscriptionEngine {
public:
    static constexpr int sample_rate = 16000;
    static constexpr int channels = 1;
    static constexpr int blocksize = 1024;

    // Reads the `remote` settings once; later changes reach only an engine built afterwards.
    explicit DeepgramTranscriptionEngine(Config& config, std::string user_name = "User",
                                         std::optional<int> input_device_index = std::nullopt);
    ~DeepgramTranscriptionEngine() override;
    DeepgramTranscriptionEngine(const DeepgramTranscriptionEngine&) = delete;
    DeepgramTranscriptionEngine& operator=(const DeepgramTranscriptionEngine&) = delete;

    void set_callbacks(ResultCallback realtime_callback, ResultCallback final_callback) override;
    void set_error_callback(ErrorCallback callback) override;
    void set_credits_low_callback(CreditsLowCallback callback) override;
    void set_link_callback(LinkCallback callback) override;
    void set_vocabulary(const RecognitionVocabulary& vocabulary) override;

    bool initialize() override;
    bool is_ready() const override { return _is_initialized.load(); }
    bool start_recording() override;
    void stop_recording() override;
    void stop() override;

    void set_user_name(const std::string& name);
    std::string user_name() const;
    bool is_recording_active() const { return _is_recording->load(); }

    std::optional<std::string> mode() const override { return mode_; }
    std::optional<std::string> _last_error() const override;
    std::string recogniser_state() const override;
    double audio_dropped_seconds() const override;

    // "DeepgramTranscriptionEngine(mode=byok, recording=False)"
    std::string str() const;

    // The settings read at construction (diagnostics and tests; credentials excluded).
    const std::string& server_url() const { return server_url_; }
    const std::string& deepgram_url() const { return deepgram_url_; }
    const std::string& deepgram_model() const { return deepgram_model_; }
    const std::string& language() const { return language_; }
    std::optional<int> input_device_index() const { return input_device_index_; }

    double backfill_speed() const { return backfill_speed_; }

    // Time limits of a start and a stop, and the grace a full stop gives a conversation to
    // close before its loop is stopped outright.
    std::chrono::milliseconds connect_wait{15000};
    std::chrono::milliseconds join_wait{5000};
    std::chrono::milliseconds stop_grace{1000};
    // Connection limits (tests shorten them); read at each start. A ping goes out every
    // `ping_interval`; a connection that has received nothing at all, pongs included, for
    // `stall_timeout` is lost.
    std::chrono::milliseconds ping_interval{10000};
    std::chrono::milliseconds stall_timeout{30000};
    std::chrono::milliseconds keepalive_after{5000};
    std::chrono::milliseconds give_up_after;
    std::size_t gap_capacity_samples = 0;  // 0: the default (over 60 s)

private:
    ConversationSettings conversation_settings() const;
    void _start_audio_stream(const std::shared_ptr<RecordingSession>& session);
    void _stop_audio_stream(std::unique_ptr<AudioCapture> stream);
    void reap_retired_locked();
    void withdraw_pending_start();
    void stop_recording_locked(std::chrono::milliseconds wait);

    const std::string mode_;
    const std::string server_url_;
    const std::string auth_token_;
    const std::string byok_api_key_;
    const std::string deepgram_model_;
    const std::string language_;
    const std::string deepgram_url_;
    const double backfill_speed_;
    const std::optional<int> input_device_index_;

    mutable std::mutex user_name_mutex_;
    std::string user_name_;

    // Callback slots: set before the first start, copied into each recording session.
    mutable std::mutex callbacks_mutex_;
    ResultCallback realtime_callback_;
    ResultCallback final_callback_;
    ErrorCallback on_error_;
    CreditsLowCallback on_credits_low_;
    LinkCallback on_link_;

    std::atomic<bool> _is_initialized{false};
    const std::shared_ptr<std::atomic<bool>> _is_recording;  // read by the audio callback

    // Serialises start_recording, stop_recording and stop. A stop first withdraws a start
    // still waiting for its connection, so it never waits out the connection time limit.
    std::mutex actions_mutex_;
    // Guards the bookkeeping below; never held across a blocking wait or PortAudio call.
    mutable std::mutex control_mutex_;
    std::shared_ptr<RecordingSession> current_;            // `_thread`, `_loop`, `_ws`
    std::shared_ptr<RecordingSession> pending_;            // a start waiting for its connection
    bool stopped_ = false;                                 // stop() ran since the last initialize
    std::vector<std::shared_ptr<RecordingSession>> retired_;  // threads left to end by themselves
    std::unique_ptr<AudioCapture> stream_;                 // `_stream`
    std::shared_ptr<StreamStatus> status_;                 // of the current recording
    RecognitionVocabulary vocabulary_;                     // BYOK: for the next connections
    std::optional<std::string> last_error_;
};

}  // namespace qm
