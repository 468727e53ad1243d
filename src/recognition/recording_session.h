#pragma once

#include "recognition/recording_stream.h"
#include "recognition/session_signals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace qm {

class AudioChunkQueue;

// One start of a recording: its own signals, audio queue, engine thread and event loop. The
// loop and everything posted to it live as long as this object, so a close posted after the
// loop has ended is simply never run.
//
// Threads: this object owns the engine thread, and the engine thread owns the conversation's
// send worker (started on the loop, joined once the loop has ended). Exactly one caller joins
// the engine thread: it is taken out under the lock, and any other caller waits for that
// join to finish. The destructor stops the loop at once and joins.
class RecordingSession {
public:
    RecordingSession(ConversationSettings settings, RecognitionMessageHandler handler,
                     std::uint64_t recording = 0, StreamEvents events = {},
                     std::shared_ptr<StreamStatus> status = nullptr,
                     ReconnectPolicy::Duration give_up_after = ReconnectPolicy::kGiveUpAfter);
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Starts the engine thread (`_run_event_loop`).
    void start();
    // Waits for the connection, a stop, or the time limit, whichever comes first.
    SessionSignals::Wait wait_connected(std::chrono::milliseconds timeout);
    // After a failed wait: why the first connection failed, in words.
    std::string start_failure() const;
    // Sets the stop signal and wakes the send loop and a pending start; the loops end within
    // about a second.
    void request_stop();
    // Posts the socket close onto the engine loop; a no-op once the loop has ended.
    void post_close();
    // Posts a new vocabulary onto the engine loop; a no-op once the loop has ended.
    void post_vocabulary(RecognitionVocabulary vocabulary);
    // Waits for the engine thread to end, at most `timeout`, and joins it; true when it has
    // ended.
    bool join_for(std::chrono::milliseconds timeout);
    bool finished() const;
    // Stops the loop at once, without the closing handshake, and joins.
    void abort();

    const std::shared_ptr<AudioChunkQueue>& queue() const { return queue_; }

private:
    void _run_event_loop();
    void start_worker(std::function<void()> body);  // engine thread only
    void join_locked(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<boost::asio::io_context> ioc_;  // declared first: destroyed last
    std::shared_ptr<SessionSignals> signals_;
    std::shared_ptr<AudioChunkQueue> queue_;
    std::shared_ptr<RecordingStream> stream_;

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    bool started_ = false;
    bool done_ = false;     // the engine thread has finished its work
    bool joining_ = false;  // a caller has taken the thread out and is joining it
    bool aborted_ = false;
    std::thread thread_;

    std::thread worker_;  // touched only on the engine thread
};

}  // namespace qm
