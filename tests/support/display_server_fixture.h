#pragma once

#include "server/display_settings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qm {
class TranscriptionWebServer;
class WebServerThread;
}  // namespace qm

namespace qm::test {

// A display server on an ephemeral loopback port, on its own display thread, stopped and
// joined on destruction.
class RunningDisplay {
public:
    explicit RunningDisplay(DisplaySettings settings = {}, int port = 0);
    ~RunningDisplay();

    int port() const { return port_; }
    TranscriptionWebServer& server() { return *server_; }
    const std::shared_ptr<TranscriptionWebServer>& shared_server() const { return server_; }
    WebServerThread& thread() { return *thread_; }

    // Posts a broadcast onto the display loop, as the controller does.
    void final_caption(const std::string& text, const std::string& user = "Ann");
    void preview_caption(const std::string& text, const std::string& user = "Ann");
    // Runs `fn` on the display loop and waits for it (deadline 10 s).
    void on_loop(std::function<void()> fn);
    std::size_t connection_count();
    // Waits until the loop counts `n` feed connections.
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::shared_ptr<TranscriptionWebServer> server_;
    std::shared_ptr<WebServerThread> thread_;
    int port_ = 0;
};

}  // namespace qm::test
