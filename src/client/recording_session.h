#pragma once

#include "client/recording_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace qm {

class AudioChunkQueue;
struct SessionSignals;

// One start of a recording: its own signals, audio queue, engine thread and event loop. The
// loop and everything posted to it live as long as this object, so a close posted after the
// loop has ended is simply never run. The destructor stops the loop and joins the thread.
class RecordingSession {
public:
    RecordingSession(ConversationSettings settings, RecognitionMessageHandler handler,
                     std::uint64_t recording, StreamEvents events, std::shared_ptr<StreamStatus> status,
                     ReconnectPolicy::Duration give_up_after);
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Starts the engine thread (`_run_event_loop`).
    void start();
    bool wait_connected(std::chrono::milliseconds timeout);
    // Sets the stop signal and wakes the audio worker, which hands over the audio still
    // queued and lets the connections finish.
    void request_stop();
    // Posts the end of the stream (the connections finish) onto the engine loop; a no-op
    // once the loop has ended.
    void post_close();
    // Waits for the engine thread to end, at most `timeout`; true when it has ended.
    bool join_for(std::chrono::milliseconds timeout);
    bool finished() const;
    // Stops the loop at once (engine destruction) and joins.
    void abort();

    const std::shared_ptr<AudioChunkQueue>& queue() const { return queue_; }
    const std::shared_ptr<SessionSignals>& signals() const { return signals_; }

private:
    void _run_event_loop();

    std::unique_ptr<boost::asio::io_context> ioc_;  // declared first: destroyed last
    std::shared_ptr<SessionSignals> signals_;
    std::shared_ptr<AudioChunkQueue> queue_;
    std::shared_ptr<RecordingStream> stream_;

    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> aborted_{false};
    std::thread thread_;
};

}  // namespace qm
