#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::on_device {

// The engine's one inference thread. Finals run in the order given and are never dropped;
// besides them at most one optional pass (a preview, or a pass over a long utterance) waits,
// and only while nothing runs, so optional work never piles up behind a slow machine. One
// thread, so the two models never compete for the cores.
class InferenceWorker {
public:
    using Job = std::function<void()>;

    InferenceWorker();
    ~InferenceWorker();  // drops what waits, lets the running job end, joins
    InferenceWorker(const InferenceWorker&) = delete;
    InferenceWorker& operator=(const InferenceWorker&) = delete;

    void submit_final(Job job);
    // Refused (false) while any job runs or waits.
    bool try_submit_optional(Job job);

    bool busy() const;
    std::size_t finals_waiting() const;  // queued or running
    // Until every final given so far has run, or the deadline; true when they all ran.
    bool wait_for_finals(std::chrono::steady_clock::time_point deadline);
    // Drops the optional job that waits, if any.
    void drop_optional();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finals_done_;
    std::deque<Job> finals_;
    std::optional<Job> optional_;
    bool running_ = false;
    bool running_final_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qm::on_device
