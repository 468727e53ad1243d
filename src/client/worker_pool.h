#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

// A fixed set of worker threads running submitted tasks in order of submission.
//
// Its owner stops and joins it: shutdown() refuses new tasks but lets the queued ones run;
// abandon() also drops the queued ones and raises the cancel flag for the running ones;
// join() waits for the workers to end. The destructor abandons and joins. A task must never
// own its pool (a worker cannot join itself): give tasks what they need, not the pool.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t thread_count);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task. Throws std::runtime_error once the pool is shut down.
    void submit(std::function<void()> task);

    void shutdown();
    void abandon();
    // Waits for every worker to end; only returns once shutdown() or abandon() was called.
    // Exactly one caller joins the threads; a concurrent caller waits for that join.
    void join();

    // Raised by abandon(); running tasks may watch it to end early.
    std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_; }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable joined_;
    std::deque<std::function<void()>> tasks_;
    bool shut_down_ = false;
    bool joining_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads_;
};

}  // namespace qm
