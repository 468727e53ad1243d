#pragma once

#include "recognition/gap_audio_buffer.h"
#include "recognition/reconnect_policy.h"
#include "recognition/recogniser_connection.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qm {

class AudioChunkQueue;
class SessionSignals;

// The recogniser link as the status reports it.
enum class RecogniserState { idle, connecting, connected, reconnecting };
const char* recogniser_state_name(RecogniserState state);

// Read by other threads while the stream runs.
struct StreamStatus {
    std::atomic<RecogniserState> recogniser{RecogniserState::idle};
    std::atomic<double> audio_dropped_seconds{0.0};
};

// What the stream tells the engine, on the engine thread.
struct StreamEvents {
    std::function<void()> lost;                        // once per gap
    std::function<void()> restored;                    // once per gap
    std::function<void(const std::string&)> gave_up;   // the final error; the stream has ended
};

// The audio of one recording on its way to the recogniser, on the engine loop. Captured
// audio goes into the gap buffer and from there to the live connection. A lost connection
// is reported once and replaced with back-off; once a new one is ready, live audio goes to it
// at once while the audio of the gap goes to a second connection beside it, paced (or first
// on the live one when the recogniser refuses a second). Retrying ends only on a cause that
// retrying cannot help, or when tries have failed for the give-up limit.
class RecordingStream : public std::enable_shared_from_this<RecordingStream> {
public:
    // Starts the audio worker on a thread that the owner of the loop joins once the loop has
    // ended; the stream outlives that join.
    using WorkerStarter = std::function<void(std::function<void()> body)>;

    RecordingStream(boost::asio::io_context& ioc, ConversationSettings settings,
                    RecognitionMessageHandler handler, std::shared_ptr<SessionSignals> signals,
                    std::shared_ptr<AudioChunkQueue> queue, std::uint64_t recording,
                    StreamEvents events, std::shared_ptr<StreamStatus> status,
                    ReconnectPolicy::Duration give_up_after, WorkerStarter start_worker);

    // Opens the first connection and starts taking audio. Loop thread.
    void start();
    // The recording stops: the connections send what is left and close. Loop thread.
    void finish();
    // Ends everything now, reporting nothing more. Loop thread, or the loop's thread once
    // the loop has ended.
    void end();
    // Drops the connections once the loop has ended for good.
    void release();
    // The vocabulary for the next connections; a changed term list also goes to the open
    // ones where the model takes it there. Loop thread.
    void set_vocabulary(RecognitionVocabulary vocabulary);

private:
    using Connection = RecogniserConnection;

    void audio_worker();
    void on_audio(std::string chunk);
    std::shared_ptr<Connection> make_connection(Connection::Role role, bool report_errors);

    void open_live();
    void on_live_ready(const std::shared_ptr<Connection>& connection);
    void on_live_lost(const std::shared_ptr<Connection>& connection, ConnectionLoss loss);
    void schedule_retry(const ConnectionLoss& loss);
    void open_backfill();
    void on_backfill_ready(const std::shared_ptr<Connection>& connection);
    void on_backfill_lost(const std::shared_ptr<Connection>& connection, ConnectionLoss loss);
    void on_finished(const std::shared_ptr<Connection>& connection);
    void give_up(const std::string& text);
    void mark_in_flight();
    void set_state(RecogniserState state);
    bool stopping() const;
    std::vector<std::string> terms_in_force() const;
    void bring_terms_up_to_date(const std::shared_ptr<Connection>& connection);
    void on_configure_refused(std::uint64_t configure, const std::string& text);
    void on_terms_refused();
    void report(const std::string& text) const;

    boost::asio::io_context& ioc_;
    const ConversationSettings settings_;
    const RecognitionMessageHandler handler_;
    const std::shared_ptr<SessionSignals> signals_;
    const std::shared_ptr<AudioChunkQueue> queue_;
    const std::uint64_t recording_;
    const StreamEvents events_;
    const std::shared_ptr<StreamStatus> status_;
    const std::shared_ptr<GapAudioBuffer> buffer_;

    std::shared_ptr<void> work_;  // keeps the loop running until the stream ends
    std::shared_ptr<Connection> live_;
    std::shared_ptr<Connection> backfill_;
    std::vector<std::weak_ptr<Connection>> connections_;  // every one made, for release()
    bool connected_once_ = false;
    bool reconnecting_ = false;
    bool finishing_ = false;
    std::uint64_t live_offset_ = 0;  // where the current live connection's audio begins
    bool backfill_ready_ = false;
    ReconnectPolicy policy_;
    std::chrono::steady_clock::time_point lost_at_{};
    std::string last_failure_;
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer backfill_timer_;

    RecognitionVocabulary vocabulary_;
    bool terms_refused_ = false;           // no terms until the list changes
    bool terms_refusal_reported_ = false;
    std::uint64_t configures_ = 0;         // Configure messages, by change of the list
    std::uint64_t configure_reported_ = 0;

    const WorkerStarter start_worker_;
    bool worker_started_ = false;
    std::atomic<bool> ended_{false};
};

}  // namespace qm
