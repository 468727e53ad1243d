/*
 * Holds the shared display server and answers as a thread that is not running: start and
 * request_stop do nothing, post drops its task and returns false, and no error is reported.
 */
#include "server/web_server_thread.h"

// Placeholder until the display server lands.
namespace qm {
WebServerThread::WebServerThread(std::shared_ptr<TranscriptionWebServer> web_server)
    : web_server_(std::move(web_server)) {}
WebServerThread::~WebServerThread() = default;
void WebServerThread::start() {}
bool WebServerThread::is_alive() const { return false; }
bool WebServerThread::has_loop() const { return false; }
bool WebServerThread::post(std::function<void()>) { return false; }
void WebServerThread::request_stop() {}
std::optional<std::string> WebServerThread::error() const { return std::nullopt; }
}  // namespace qm
