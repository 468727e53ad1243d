#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace qm {

class TranscriptionWebServer;

// Runs one display server on its own thread and event loop (the display loop). Other
// threads reach the server only by posting onto that loop. The destructor stops the loop
// and joins the thread.
class WebServerThread {
public:
    explicit WebServerThread(std::shared_ptr<TranscriptionWebServer> web_server);
    ~WebServerThread();
    WebServerThread(const WebServerThread&) = delete;
    WebServerThread& operator=(const WebServerThread&) = delete;

    void start();
    bool is_alive() const;
    bool has_loop() const;
    // Posts a task onto the display loop; false when there is no loop to take it.
    bool post(std::function<void()> task);
    // Asks the display loop to stop; does not wait.
    void request_stop();
    // The failure that ended the run: its text, and its code when the system gave one
    // (std::errc::address_in_use for a taken port).
    std::optional<std::string> error() const;
    std::error_code error_code() const;

    // Waits until the server listens or the run has ended, at most `timeout`. True when
    // the server is listening.
    bool wait_listening(std::chrono::milliseconds timeout) const;

    const std::shared_ptr<TranscriptionWebServer>& web_server() const { return web_server_; }

private:
    void run();

    std::shared_ptr<TranscriptionWebServer> web_server_;
    std::thread thread_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::shared_ptr<boost::asio::io_context> loop_;
    std::optional<std::string> error_;
    std::error_code error_code_;
    bool alive_ = false;
    bool stop_requested_ = false;
    bool listening_ = false;
};

}  // namespace qm
