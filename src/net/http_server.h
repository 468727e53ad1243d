#pragma once

#include "net/application.h"

#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace qm::net {

class Listener;
struct ServerContext;

// Serves one Application on one event loop: a listener, HTTP sessions, WebSocket sessions
// and, when asked for, a pool of worker threads for blocking handlers.
//
// The owner runs the loop. listen() and start() are called before or on the loop; stop()
// is safe from any thread. Destroy the server before its io_context: the destructor joins
// the worker pool, whose tasks post their answers onto the loop.
class HttpServer {
public:
    // `worker_threads`: size of the pool for RunsOn::worker routes; 0 runs them on the loop.
    HttpServer(boost::asio::io_context& loop, std::shared_ptr<const Application> app,
               std::size_t worker_threads = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (address reuse on, as a restarted server needs). `host` is an
    // address or a name ("localhost"); port 0 picks a free port. Throws std::system_error
    // whose text carries the system's description ("... Address already in use").
    void listen(const std::string& host, unsigned short port);
    // The bound port (after listen).
    unsigned short port() const;

    // Posts the application's start-up hooks onto the loop, then starts accepting.
    void start();

    // Stops accepting; open connections end when the loop stops. Safe from any thread.
    void stop();

private:
    boost::asio::io_context& loop_;
    std::shared_ptr<ServerContext> context_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace qm::net
