/*
 * Initialises an engine on a separate thread, at most once per object, and calls the completion
 * handler on that same thread. The started and done flags share one mutex, and waiters are woken
 * once the handler has returned.
 */
#include "recognition/engine_init_thread.h"

#include <exception>

namespace qm {

EngineInitThread::EngineInitThread(std::shared_ptr<TranscriptionEngine> engine_,
                                   OnComplete on_complete_)
    : engine(std::move(engine_)), on_complete(std::move(on_complete_)) {}

EngineInitThread::~EngineInitThread() {
    // Destroying a joinable std::thread terminates the process. The handler must not destroy this
    // object, as the thread would then join itself.
    if (thread_.joinable()) thread_.join();
}

void EngineInitThread::start() {
    std::lock_guard lock(mutex_);
    // A repeated start is ignored; assigning over a joinable thread would terminate the process.
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

bool EngineInitThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return started_ && !done_;
}

bool EngineInitThread::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns true at once when start() was never called, as there is nothing to wait for.
    return done_cv_.wait_for(lock, timeout, [this] { return !started_ || done_; });
}

void EngineInitThread::run() {
    try {
        const bool ok = engine->initialize();
        on_complete(ok, ok ? "Engine initialized successfully" : "Failed to initialize engine");
    } catch (const std::exception& e) {
        // Also catches a completion handler that failed on the success path.
        try {
            on_complete(false, std::string("Error initializing engine: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        // Set on every path, failures included, so a waiter is not left hanging.
        done_ = true;
    }
    done_cv_.notify_all();
}

}  // namespace qm
