#pragma once

#include "obs/obs_sink.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace qm::obs {

class StatePacer;

// Runs the caption sink on a thread and loop of its own (the OBS loop), so that a slow or
// unreachable OBS never holds up the engine thread that delivers captions. Every member is
// safe from any thread: calls are posted onto the loop and return at once. The callbacks run
// on the OBS loop. The destructor stops the loop and joins the thread.
class ObsSinkThread {
public:
    ObsSinkThread(SinkOptions options, ObsSink::Callbacks callbacks);
    ~ObsSinkThread();
    ObsSinkThread(const ObsSinkThread&) = delete;
    ObsSinkThread& operator=(const ObsSinkThread&) = delete;

    void apply(ObsSettings settings);
    void caption(std::string text, bool is_final);
    void recording_stopped();
    // Closes the connection, stops the loop and joins the thread; idempotent.
    void stop();

    // The latest state and its message.
    std::pair<std::string, std::string> state() const;

private:
    template <class F>
    void post(F&& task);

    // At most this many state callbacks a second (more wait, the latest state last).
    static constexpr std::size_t kStatesPerSecond = 10;

    std::unique_ptr<boost::asio::io_context> loop_;
    std::unique_ptr<StatePacer> pacer_;  // on the loop only
    std::shared_ptr<ObsSink> sink_;  // touched only on the loop once the thread runs
    std::thread thread_;
    std::mutex stop_mutex_;  // one stop at a time

    mutable std::mutex state_mutex_;  // guards the two below
    std::string state_;
    std::string message_;
};

}  // namespace qm::obs
