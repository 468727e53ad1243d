#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qm {

class AppController;

namespace net {
class Application;
}

// The control API: REST endpoints under /api/, the control event channel /ws/control and
// the caption display application mounted under /obs. Built once by the launcher, served on
// the calling thread (the API loop); blocking controller actions run on a worker pool.
class APIServer {
public:
    // Registers the routes and the /obs mount, and wraps the controller's callback slots.
    explicit APIServer(AppController& controller);
    ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Binds and listens on host:port; connections wait in the backlog until serve(). Throws
    // std::system_error when it cannot listen.
    void listen(const std::string& host, unsigned short port);

    // Serves on the calling thread until the server stops; listen() first. When
    // stop_fd >= 0 becomes readable (a self-pipe written by a signal handler), serving ends
    // and serve() returns.
    void serve(int stop_fd = -1);
    // listen(), then serve().
    void serve(const std::string& host, unsigned short port, int stop_fd = -1);

    // Thread-safe; serve() returns soon after. A stop before serve() makes it return at once.
    void stop();

    // The port serve() listens on, 0 until it listens (tests serve on port 0).
    unsigned short port() const;

    // The HTTP application (routes, mounts), for tests and the API description.
    std::shared_ptr<const net::Application> application() const;

    // Open control-channel connections (tests, benchmarks).
    std::size_t control_connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
