/*
 * Runs queued tasks on a fixed set of threads that share one queue, one mutex and one wake-up
 * signal. Callers append tasks under the lock; a worker takes the oldest and runs it unlocked.
 * Stopping sets a flag under that same lock and wakes the workers, so that a join can then finish.
 */
#include "client/worker_pool.h"

#include <stdexcept>

namespace qm {

WorkerPool::WorkerPool(std::size_t thread_count) {
    threads_.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    abandon();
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
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        dropped.swap(tasks_);
        cancel_->store(true);
    }
    ready_.notify_all();
    // `dropped` goes here, outside the lock: a task's captures may take locks of their own.
}

void WorkerPool::join() {
    std::unique_lock lock(mutex_);
    if (joining_) {
        joined_.wait(lock, [this] { return !joining_; });
        return;
    }
    // A later join finds the list empty and returns at once, so the destructor may follow an
    // earlier join.
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    joining_ = true;
    // Released because a worker needs the mutex to see the stop and leave run().
    lock.unlock();
    for (auto& thread : threads) thread.join();
    lock.lock();
    joining_ = false;
    joined_.notify_all();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return shut_down_ || !tasks_.empty(); });
            // Empty here means shut down; tasks still queued after shutdown() run first.
            if (tasks_.empty()) return;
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

}  // namespace qm
