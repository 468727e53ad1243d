#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class TranscriptionWebServer;

// Runs one display server on its own thread and event loop. (Interface; the display issue
// builds it.)
class WebServerThread {
public:
    explicit WebServerThread(std::shared_ptr<TranscriptionWebServer> web_server);
    ~WebServerThread();

    void start();
    bool is_alive() const;
    bool has_loop() const;
    // Posts a task onto the display loop; false when there is no loop to take it.
    bool post(std::function<void()> task);
    // Asks the display loop to stop; does not wait.
    void request_stop();
    std::optional<std::string> error() const;

    const std::shared_ptr<TranscriptionWebServer>& web_server() const { return web_server_; }

private:
    std::shared_ptr<TranscriptionWebServer> web_server_;
};

}  // namespace qm
