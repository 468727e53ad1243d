/*
 * Runs one recording's stream on an event loop in a thread of its own and lets other threads stop
 * it, wait for it or cut it short. start() launches the loop, request_stop() and post_close() ask
 * for an orderly end, join_for() waits for that end, and abort() forces it. The mutex guards the
 * thread handle and the done flag, which is raised once the loop and the stream's worker are
 * finished.
 */
#include "client/recording_session.h"

#include "client/audio_chunk_queue.h"
#include "client/engine_log.h"
#include "client/session_signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace qm {

namespace asio = boost::asio;

RecordingSession::RecordingSession(ConversationSettings settings, RecognitionMessageHandler handler,
                                   std::uint64_t recording, StreamEvents events,
                                   std::shared_ptr<StreamStatus> status,
                                   ReconnectPolicy::Duration give_up_after)
    : ioc_(std::make_unique<asio::io_context>(1)),
      signals_(std::make_shared<SessionSignals>()),
      queue_(std::make_shared<AudioChunkQueue>()),
      stream_(std::make_shared<RecordingStream>(*ioc_, std::move(settings), std::move(handler), signals_,
                                                queue_, recording, std::move(events), std::move(status),
                                                give_up_after)) {}

RecordingSession::~RecordingSession() {
    abort();
    stream_.reset();  // before the loop that its handlers refer to
}

void RecordingSession::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    // A second call does nothing while the thread handle is still held, even if its loop has
    // ended.
    thread_ = std::thread([this] { _run_event_loop(); });
}

void RecordingSession::_run_event_loop() {
    try {
        stream_->start();
        ioc_->run();
    } catch (const std::exception& e) {
        engine_log()->error("Event-loop error: {}", e.what());
    } catch (...) {
        engine_log()->error("Event-loop error: unknown failure");
    }
    // Let the loop finish what it still holds (the closing handshake), failures ignored.
    asio::post(*ioc_, [stream = stream_] { stream->end(); });
    // A handler that throws leaves run() early with work still queued, hence the repeated tries.
    // The limit of 100 stops a handler that keeps failing from holding the thread forever.
    for (int attempts = 0; attempts < 100 && !aborted_; ++attempts) {
        try {
            // After run() has returned for lack of work, it would return at once again without
            // restart().
            ioc_->restart();
            ioc_->run();
            break;
        } catch (...) {
        }
    }
    stream_->join_worker();
    stream_->release();
    {
        // Changed under the mutex so that join_for() cannot miss the notification between its
        // check and its wait.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_all();
}

bool RecordingSession::wait_connected(std::chrono::milliseconds timeout) {
    return signals_->connected.wait_for(timeout);
}

void RecordingSession::request_stop() {
    // The flag goes up before the wake, so a woken worker can already see it.
    signals_->stop = true;
    queue_->wake();
}

void RecordingSession::post_close() {
    // The handler owns a share of the stream, which keeps it alive until the handler has run or is
    // discarded.
    asio::post(*ioc_, [stream = stream_] { stream->finish(); });
}

bool RecordingSession::join_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A session that was never started, or is already joined, counts as ended.
    if (!thread_.joinable()) return true;
    if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
}

bool RecordingSession::finished() const {
    std::lock_guard lock(mutex_);
    return !thread_.joinable() || done_;
}

void RecordingSession::abort() {
    aborted_ = true;
    request_stop();
    ioc_->stop();
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        // The handle is taken out under the lock but joined outside it: the ending thread needs
        // the same mutex to set done_, and would otherwise deadlock. A repeated abort finds no
        // thread and returns.
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

}  // namespace qm
