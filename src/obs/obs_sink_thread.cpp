/*
 * Gives the sink a thread and event loop of its own and passes calls to it as posted tasks, which
 * run there in the order posted. State changes come back two ways: stored under state_mutex_ for
 * state(), and through the pacer to the caller's callback. stop() queues the shutdown behind
 * earlier tasks and then joins the thread.
 */
#include "obs/obs_sink_thread.h"

#include "obs/obs_state.h"
#include "obs/state_pacer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qm::obs {

namespace asio = boost::asio;

ObsSinkThread::ObsSinkThread(SinkOptions options, ObsSink::Callbacks callbacks)
    : loop_(std::make_unique<asio::io_context>(1)),
      pacer_(std::make_unique<StatePacer>(*loop_, kStatesPerSecond, std::chrono::seconds(1),
                                          std::move(callbacks.on_state))),
      state_(state::off) {
    // The status reads every state at once; the callback gets them paced.
    callbacks.on_state = [this](const std::string& state, const std::string& message) {
        {
            // Held for the two copies only, so the pacer is called without the lock.
            std::lock_guard lock(state_mutex_);
            state_ = state;
            message_ = message;
        }
        pacer_->changed(state, message);
    };
    sink_ = ObsSink::create(*loop_, std::move(options), std::move(callbacks));
    thread_ = std::thread([loop = loop_.get()] {
        // Without the guard, run() would return as soon as the loop had no work, and later posts
        // would never run.
        auto work = asio::make_work_guard(*loop);
        loop->run();
    });
}

ObsSinkThread::~ObsSinkThread() { stop(); }

template <class F>
void ObsSinkThread::post(F&& task) {
    asio::post(*loop_, [sink = sink_, task = std::forward<F>(task)]() mutable { task(*sink); });
}

void ObsSinkThread::apply(ObsSettings settings) {
    post([settings = std::move(settings)](ObsSink& sink) { sink.apply(settings); });
}

void ObsSinkThread::caption(std::string text, bool is_final) {
    post([text = std::move(text), is_final](ObsSink& sink) { sink.caption(text, is_final); });
}

void ObsSinkThread::recording_stopped() {
    post([](ObsSink& sink) { sink.recording_stopped(); });
}

void ObsSinkThread::stop() {
    std::lock_guard lock(stop_mutex_);
    // False once the thread has been joined, so a second stop(), such as the destructor's, returns
    // here.
    if (!thread_.joinable()) return;
    post([this](ObsSink& sink) {
        sink.stop();
        pacer_->cancel();
    });
    // The stop above runs before the loop ends: stop() only cancels, it posts nothing.
    asio::post(*loop_, [loop = loop_.get()] { loop->stop(); });
    thread_.join();
}

std::pair<std::string, std::string> ObsSinkThread::state() const {
    std::lock_guard lock(state_mutex_);
    return {state_, message_};
}

}  // namespace qm::obs
