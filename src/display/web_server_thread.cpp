/*
 * Runs the display server on a thread of its own and lets other threads post work to it, stop it
 * and learn how it ended. run() creates and publishes the loop, starts the server and stays in the
 * loop; on the way out it releases the server first and then records the result. The flags, the
 * loop pointer and the error are shared under mutex_, and changed_ wakes wait_listening().
 */
#include "display/web_server_thread.h"

#include "core/console.h"
#include "core/loop_thread.h"
#include "display/transcription_web_server.h"
#include "net/run_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <system_error>

namespace qm {

namespace asio = boost::asio;

namespace {
// Thrown inside run() to leave by the shared clean-up path without recording a failure.
struct StoppedEarly {};
}  // namespace

WebServerThread::WebServerThread(std::shared_ptr<TranscriptionWebServer> web_server)
    : web_server_(std::move(web_server)) {}

WebServerThread::~WebServerThread() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void WebServerThread::start() {
    // A finished thread stays joinable until it is joined, so a second call does nothing even
    // after the run has ended.
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set before the thread exists; otherwise a wait_listening() right after start() could see
        // alive_ still false and give up at once.
        alive_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

void WebServerThread::run() {
    mark_caption_loop_thread();
    auto loop = std::make_shared<asio::io_context>(1);
    bool stopped_early = false;
    {
        std::lock_guard lock(mutex_);
        // Publishing the loop and reading the stop flag under one lock leaves no gap: an earlier
        // request_stop() is seen in the flag, a later one finds loop_ and posts to it.
        loop_ = loop;
        stopped_early = stop_requested_;
    }
    std::optional<std::string> failure;
    std::error_code failure_code;
    try {
        if (stopped_early) throw StoppedEarly{};
        web_server_->start(*loop);
        {
            std::lock_guard lock(mutex_);
            listening_ = true;
        }
        changed_.notify_all();
        net::run_loop(*loop);
    } catch (const StoppedEarly&) {
        // Stopped before serving: not a failure.
    } catch (const std::system_error& e) {
        failure = e.what();
        failure_code = e.code();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Sockets must go before their loop; handlers still queued die with the loop itself.
    web_server_->release();
    if (failure) console::print_line("ERROR: Web server failed to start: " + *failure);
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(failure);
        error_code_ = failure_code;
        listening_ = false;
        alive_ = false;
    }
    changed_.notify_all();
}

bool WebServerThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

bool WebServerThread::has_loop() const {
    std::lock_guard lock(mutex_);
    return loop_ != nullptr;
}

bool WebServerThread::post(std::function<void()> task) {
    std::shared_ptr<asio::io_context> loop;
    {
        std::lock_guard lock(mutex_);
        loop = loop_;
    }
    // There is no loop until run() publishes one. True means the task was queued, not that it has
    // run.
    if (!loop) return false;
    asio::post(*loop, std::move(task));
    return true;
}

void WebServerThread::request_stop() {
    std::shared_ptr<asio::io_context> loop;
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
        loop = loop_;
    }
    // The task runs on the loop itself, so the loop outlives it; holding it here would
    // keep a never-run task and its loop alive forever.
    if (loop) asio::post(*loop, [&ctx = *loop] { ctx.stop(); });
}

std::optional<std::string> WebServerThread::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::error_code WebServerThread::error_code() const {
    std::lock_guard lock(mutex_);
    return error_code_;
}

bool WebServerThread::wait_listening(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return listening_ || (!alive_); });
    return listening_;
}

}  // namespace qm
