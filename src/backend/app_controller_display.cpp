/*
 * Runs the display server on a thread of its own and feeds it captions. Start-up tries a few
 * neighbouring ports and leaves the server and thread pointers set only when an attempt counts as
 * started. The broadcast and stop functions test those pointers, so without a display they simply
 * do nothing. Captions cross to the display loop as posted tasks.
 */
#include "backend/app_controller.h"

#include "backend/display_link.h"
#include "core/console.h"
#include "display/transcription_web_server.h"
#include "display/web_server_thread.h"

#include <chrono>
#include <exception>
#include <system_error>

namespace qm {
namespace {

// How long an attempt may take to listen or fail before it counts as started.
constexpr auto kStartWait = std::chrono::milliseconds(500);
// With a first port of 8080 this covers 8080 to 8084.
constexpr int kPortAttempts = 5;

}  // namespace

void AppController::_start_web_server() {
    try {
        const std::string host = config_->get_string("web_server.host", "127.0.0.1");
        const auto first_port = config_->get_int("web_server.port", 8080);
        const DisplaySettings settings = display_settings_from(*config_);

        bool started = false;
        for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
            const auto port = static_cast<int>(first_port + attempt);
            const std::string url = "http://" + host + ":" + std::to_string(port);
            console::print_line("Attempting to start web server at " + url);

            // Each attempt gets a new server and a new thread, because the port is fixed when the
            // server is built.
            web_server = std::make_shared<TranscriptionWebServer>(host, port, settings);
            web_server_thread = std::make_shared<WebServerThread>(web_server);
            web_server_thread->start();
            web_server_thread->wait_listening(kStartWait);

            if (const auto error = web_server_thread->error()) {
                const bool in_use = web_server_thread->error_code() == std::errc::address_in_use;
                // Both pointers are cleared before the next step, so a failed attempt can't be
                // taken for a running display.
                web_server_thread.reset();
                web_server.reset();
                // Only a port in use is worth another try; a different error ends the loop at
                // once.
                if (in_use) {
                    console::print_line("Port " + std::to_string(port) +
                                        " is in use, trying next port...");
                    continue;
                }
                console::print_line("Web server failed to start: " + *error);
                break;
            }
            // Set only on success, and possibly higher than the configured port, so it is the one
            // to show to users.
            actual_web_port = port;
            console::print_line("Web server started at " + url);
            started = true;
            break;
        }
        if (!started) console::print_line("WARNING: Could not start web server on any port");
    } catch (const std::exception& e) {
        console::print_line(std::string("ERROR: Failed to initialize web server: ") + e.what());
        web_server_thread.reset();
        web_server.reset();
    }
}

void AppController::post_display_broadcast(const TranscriptionResult& result) {
    // The local copies keep both objects alive during the call. The task owns its own copies of
    // the server and the result, since it runs after this function has returned.
    const auto thread = web_server_thread;
    const auto server = web_server;
    if (!thread || !server) return;
    // Fire and forget: the engine's thread never waits for the browsers.
    thread->post([server, result] {
        if (result.is_final) {
            server->broadcast_transcription(result.text, result.user_name, result.timestamp);
        } else {
            server->broadcast_preview(result.text, result.user_name, result.timestamp);
        }
    });
}

bool AppController::display_running() const {
    const auto thread = web_server_thread;
    return thread && thread->is_alive();
}

// Only asks the loop to end and doesn't wait for the thread. A thread that is dead or has no loop
// yet is left alone.
void AppController::stop_display() {
    const auto thread = web_server_thread;
    if (!thread || !thread->is_alive() || !thread->has_loop()) return;
    try {
        thread->request_stop();
    } catch (const std::exception& e) {
        console::print_line(std::string("Warning: Error stopping web server: ") + e.what());
    }
}

}  // namespace qm
