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
// shutdown() refuses new tasks but lets the queued ones run; the threads end when the
// queue is empty. The destructor shuts down and joins, so it waits for the queued tasks;
// hand the pool to PoolReaper instead when the owner must not wait.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t thread_count);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task. Throws std::runtime_error once the pool is shut down.
    void submit(std::function<void()> task);

    void shutdown();
    // Drops the tasks not yet started and raises the cancel flag for the running ones.
    void abandon();
    // True when every worker has ended (only after shutdown()).
    bool finished() const;
    void join();

    // Raised by abandon(); running tasks may watch it to end early.
    std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_; }

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool shut_down_ = false;
    std::size_t running_threads_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads_;
};

// The process-wide owner of worker pools whose owners let go of them while tasks were still
// queued or running. Pools that have finished are joined whenever another is adopted; the
// rest are abandoned and joined when the process exits.
class PoolReaper {
public:
    static PoolReaper& instance();
    ~PoolReaper();

    void adopt(std::shared_ptr<WorkerPool> pool);

private:
    PoolReaper() = default;
    std::mutex mutex_;
    std::vector<std::shared_ptr<WorkerPool>> pools_;
};

}  // namespace qm
