/*
 * Runs a web server on its own thread and gives tests a synchronous way to reach it. Work on the
 * server is posted to that thread's loop: captions are posted and forgotten, while on_loop waits
 * for its function to finish. connection_count and wait_connections are built on on_loop, so the
 * count is read on the loop rather than from the test's thread.
 */
#include "support/display_server_fixture.h"

#include "display/transcription_web_server.h"
#include "display/web_server_thread.h"

#include <future>
#include <stdexcept>
#include <thread>

namespace qm::test {

RunningDisplay::RunningDisplay(DisplaySettings settings, int port)
    : server_(std::make_shared<TranscriptionWebServer>("127.0.0.1", port, std::move(settings))),
      thread_(std::make_shared<WebServerThread>(server_)) {
    thread_->start();
    if (!thread_->wait_listening(std::chrono::seconds(10))) {
        throw std::runtime_error("display server did not start: " + thread_->error().value_or("?"));
    }
    std::promise<int> bound;
    // The port is read on the loop once the server listens, because a requested port of 0 is
    // replaced by one the system picks.
    thread_->post([&] { bound.set_value(server_->bound_port()); });
    auto f = bound.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("display loop not answering");
    }
    port_ = f.get();
}

RunningDisplay::~RunningDisplay() {
    thread_->request_stop();
    thread_.reset();  // joins
}

void RunningDisplay::final_caption(const std::string& text, const std::string& user) {
    // The server and both strings are captured by value, since this method returns without waiting
    // and the caller's arguments may be gone when the loop runs the task.
    auto server = server_;
    thread_->post([server, text, user] { server->broadcast_transcription(text, user); });
}

void RunningDisplay::preview_caption(const std::string& text, const std::string& user) {
    auto server = server_;
    thread_->post([server, text, user] { server->broadcast_preview(text, user); });
}

void RunningDisplay::on_loop(std::function<void()> fn) {
    // The promise is shared with the task, so it still exists if the task finishes after the wait
    // below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    thread_->post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("display loop not answering");
    }
}

std::size_t RunningDisplay::connection_count() {
    std::size_t n = 0;
    on_loop([&] { n = server_->connection_count(); });
    return n;
}

bool RunningDisplay::wait_connections(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The clock is checked first, so a zero timeout returns false without counting. Each count may
    // itself wait up to 10 seconds for the loop.
    while (std::chrono::steady_clock::now() < deadline) {
        if (connection_count() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace qm::test
