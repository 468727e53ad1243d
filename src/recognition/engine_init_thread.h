#pragma once

#include "core/transcription_engine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qm {

// Runs one engine's initialize() off the caller's thread, then reports the outcome.
class EngineInitThread {
public:
    using OnComplete = std::function<void(bool success, const std::string& message)>;

    EngineInitThread(std::shared_ptr<TranscriptionEngine> engine, OnComplete on_complete);
    ~EngineInitThread();  // joins
    EngineInitThread(const EngineInitThread&) = delete;
    EngineInitThread& operator=(const EngineInitThread&) = delete;

    void start();
    bool is_alive() const;
    // Waits for the run to end, at most `timeout`; true when it ended.
    bool wait_for(std::chrono::milliseconds timeout);

    const std::shared_ptr<TranscriptionEngine> engine;
    const OnComplete on_complete;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    bool started_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace qm
