/*
 * Runs jobs one at a time on a single thread, taking queued finals before the one optional slot.
 * All the shared state is guarded by one mutex, which is released while a job runs so that callers
 * can queue work or ask about the load meanwhile. One condition variable wakes the thread for work
 * or shutdown, and the other wakes those waiting for the finals to finish.
 */
#include "on_device/inference_worker.h"

namespace qm::on_device {

// The thread is the last member declared, so the mutex, queues and flags exist before run()
// touches them.
InferenceWorker::InferenceWorker() : thread_([this] { run(); }) {}

InferenceWorker::~InferenceWorker() {
    // Waiting jobs are moved here and destroyed after the lock is released, so the destructors of
    // what they captured never run under the mutex.
    std::deque<Job> dropped;
    std::optional<Job> dropped_optional;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(finals_);
        dropped_optional.swap(optional_);
    }
    wake_.notify_all();
    finals_done_.notify_all();
    thread_.join();
}

void InferenceWorker::submit_final(Job job) {
    {
        std::lock_guard lock(mutex_);
        // A final given once shutdown has begun is discarded without notice to the caller.
        if (stopping_) return;
        finals_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool InferenceWorker::try_submit_optional(Job job) {
    {
        std::lock_guard lock(mutex_);
        // The check and the store share one lock, so two callers cannot both fill the slot.
        if (stopping_ || running_ || optional_ || !finals_.empty()) return false;
        optional_ = std::move(job);
    }
    wake_.notify_one();
    return true;
}

bool InferenceWorker::busy() const {
    std::lock_guard lock(mutex_);
    return running_ || optional_ || !finals_.empty();
}

std::size_t InferenceWorker::finals_waiting() const {
    std::lock_guard lock(mutex_);
    // A running final has already left the queue, so it is counted through its flag.
    return finals_.size() + (running_final_ ? 1 : 0);
}

bool InferenceWorker::wait_for_finals(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return finals_done_.wait_until(lock, deadline,
                                   [&] { return stopping_ || (finals_.empty() && !running_final_); });
}

void InferenceWorker::drop_optional() {
    // Declared before the lock so that it is destroyed after it: the job's captures are released
    // with the mutex free.
    std::optional<Job> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(optional_);
}

void InferenceWorker::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition is tested before sleeping, so a job submitted before the thread got here
        // is not missed.
        wake_.wait(lock, [&] { return stopping_ || !finals_.empty() || optional_; });
        if (stopping_) return;
        Job job;
        if (!finals_.empty()) {
            job = std::move(finals_.front());
            finals_.pop_front();
            // Set under the same lock as the pop, so a waiter never sees an empty queue while the
            // last final has yet to run.
            running_final_ = true;
        } else {
            job = std::move(*optional_);
            optional_.reset();
        }
        running_ = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; one that escapes must not end the thread.
        }
        job = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        running_ = false;
        running_final_ = false;
        if (finals_.empty()) finals_done_.notify_all();
    }
}

}  // namespace qm::on_device
