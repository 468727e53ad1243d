/*
 * Runs one recording's event loop on its own thread and shuts it down in a fixed order. Other
 * threads reach the stream by posting to the loop, while a stop request goes through the shared
 * signals. Once the loop returns, the engine thread drains it unless aborted, joins the audio
 * worker and only then marks itself done, which is what a timed join waits for. The mutex guards
 * the lifecycle flags and is released during the join itself.
 */
#include "recognition/recording_session.h"

#include "core/loop_thread.h"
#include "audio/audio_chunk_queue.h"
#include "recognition/engine_log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace qm {

namespace asio = boost::asio;

// The worker callback captures this; that holds because the destructor joins the engine thread
// before the members go.
RecordingSession::RecordingSession(ConversationSettings settings, RecognitionMessageHandler handler,
                                   std::uint64_t recording, StreamEvents events,
                                   std::shared_ptr<StreamStatus> status,
                                   ReconnectPolicy::Duration give_up_after)
    : ioc_(std::make_unique<asio::io_context>(1)),
      signals_(std::make_shared<SessionSignals>()),
      queue_(std::make_shared<AudioChunkQueue>()),
      stream_(std::make_shared<RecordingStream>(
          *ioc_, std::move(settings), std::move(handler), signals_, queue_, recording, std::move(events),
          status ? std::move(status) : std::make_shared<StreamStatus>(), give_up_after,
          [this](std::function<void()> body) { start_worker(std::move(body)); })) {}

RecordingSession::~RecordingSession() {
    abort();
    stream_.reset();  // before the loop that its handlers refer to
}

void RecordingSession::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { _run_event_loop(); });
}

void RecordingSession::start_worker(std::function<void()> body) {
    // A worker that is already running is kept, and the new body is dropped.
    if (!worker_.joinable()) worker_ = std::thread(std::move(body));
}

void RecordingSession::_run_event_loop() {
    mark_caption_loop_thread();
    try {
        // Starting the stream first gives the loop its work guard; without it run() could return
        // as soon as nothing was pending.
        stream_->start();
        ioc_->run();
    } catch (const std::exception& e) {
        engine_log()->error("Event-loop error: {}", e.what());
    } catch (...) {
        engine_log()->error("Event-loop error: unknown failure");
    }
    // Let the loop finish what it still holds (the closing handshake). A failure there ends
    // it: what is left is dropped with the loop. An abort skips this step.
    bool drain = false;
    {
        // Checked under the lock so that an abort either prevents the restart or calls stop()
        // after it, which also cuts the drain short.
        std::lock_guard lock(mutex_);
        if (!aborted_) {
            ioc_->restart();
            drain = true;
        }
    }
    if (drain) {
        // After an exception the stream may still hold its work guard; ending it lets the second
        // run() return.
        asio::post(*ioc_, [stream = stream_] { stream->end(); });
        try {
            ioc_->run();
        } catch (...) {
        }
    }
    // The loop has ended for good. This thread was the loop's, so it may end the
    // stream directly (a no-op when it has ended); the audio worker sees that and stops.
    stream_->end();
    // Joined only after end(), because the worker loops until the stream has ended.
    if (worker_.joinable()) worker_.join();
    stream_->release();
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

SessionSignals::Wait RecordingSession::wait_connected(std::chrono::milliseconds timeout) {
    return signals_->wait_connected(timeout);
}

std::string RecordingSession::start_failure() const { return signals_->failure(); }

void RecordingSession::request_stop() {
    signals_->request_stop();
    queue_->wake();
}

void RecordingSession::post_close() {
    asio::post(*ioc_, [stream = stream_] { stream->finish(); });
}

void RecordingSession::post_vocabulary(RecognitionVocabulary vocabulary) {
    asio::post(*ioc_, [stream = stream_, vocabulary = std::move(vocabulary)]() mutable {
        stream->set_vocabulary(std::move(vocabulary));
    });
}

void RecordingSession::join_locked(std::unique_lock<std::mutex>& lock) {
    if (thread_.joinable()) {
        // Moving the thread out leaves thread_ not joinable, so a second caller takes the waiting
        // branch. The lock is dropped for the join because the engine thread needs it to set
        // done_.
        std::thread thread = std::move(thread_);
        joining_ = true;
        lock.unlock();
        thread.join();
        lock.lock();
        joining_ = false;
        changed_.notify_all();
    } else {
        changed_.wait(lock, [this] { return !joining_; });
    }
}

bool RecordingSession::join_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A session that was never started counts as ended, so this returns true at once.
    if (!changed_.wait_for(lock, timeout, [this] { return done_ || !started_; })) return false;
    join_locked(lock);
    return true;
}

bool RecordingSession::finished() const {
    std::lock_guard lock(mutex_);
    return !started_ || done_;
}

void RecordingSession::abort() {
    request_stop();
    {
        std::lock_guard lock(mutex_);
        // Set before the loop is stopped, so the engine thread cannot miss the abort and restart a
        // stopped loop.
        aborted_ = true;
    }
    ioc_->stop();
    std::unique_lock lock(mutex_);
    join_locked(lock);
}

}  // namespace qm
