/*
 * Runs queued tasks on a fixed set of threads and looks after pools whose owners have let go. One
 * mutex guards the queue, the shutdown flag and the count of running threads. Workers leave their
 * loop only after shutdown() or abandon(), so one of these must come before join().
 */
#include "relay/worker_pool.h"

#include <stdexcept>

namespace qm {

WorkerPool::WorkerPool(std::size_t thread_count) {
    running_threads_ = thread_count;
    threads_.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    shutdown();
    join();
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) throw std::runtime_error("cannot schedule new tasks after shutdown");
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
    }
    ready_.notify_all();
}

void WorkerPool::abandon() {
    // Declared outside the locked block, so the dropped tasks are destroyed after the mutex is
    // released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        dropped.swap(tasks_);
        cancel_->store(true);
    }
    ready_.notify_all();
}

bool WorkerPool::finished() const {
    std::lock_guard lock(mutex_);
    return running_threads_ == 0;
}

void WorkerPool::join() {
    for (auto& thread : threads_) {
        // A thread cannot join itself, so a call from a worker skips its own thread.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return shut_down_ || !tasks_.empty(); });
            // Empty here means shut down, so queued tasks still run first.
            if (tasks_.empty()) {
                --running_threads_;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task reports its own failures; one that escapes must not end the worker.
        }
    }
}

PoolReaper& PoolReaper::instance() {
    static PoolReaper reaper;
    return reaper;
}

PoolReaper::~PoolReaper() {
    // Every pool is abandoned before the first join, so they wind down together.
    for (auto& pool : pools_) pool->abandon();
    for (auto& pool : pools_) pool->join();
}

void PoolReaper::adopt(std::shared_ptr<WorkerPool> pool) {
    std::vector<std::shared_ptr<WorkerPool>> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = pools_.begin(); it != pools_.end();) {
            if ((*it)->finished()) {
                done.push_back(std::move(*it));
                it = pools_.erase(it);
            } else {
                ++it;
            }
        }
        pools_.push_back(std::move(pool));
    }
    // Joined after the lock is released, so other adopters need not wait.
    for (auto& finished : done) finished->join();
}

}  // namespace qm
