#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

// One request as the fake received it. Header names are lower case.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

// What the fake answers. `silent` accepts the request and never answers (until the
// server stops); `delay` waits before answering.
struct ScriptedResponse {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool silent = false;
    // Further header fields ("Retry-After", "Location").
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Sends the head and half the body, then closes the connection.
    bool cut_short = false;
};

// A small blocking HTTP/1.1 server on an ephemeral loopback port, one thread per
// connection, all owned and joined by stop() or the destructor. Every request is recorded
// and answered by the handler.
class FakeHttpServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    explicit FakeHttpServer(Handler handler = nullptr);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    void set_handler(Handler handler);
    int port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:PORT

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests arrived; false when the deadline passes first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    void stop();

private:
    void accept_loop();
    void serve(int fd);
    bool wait_or_stopped(std::chrono::milliseconds delay);

    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A port on loopback where nothing listens: connecting is refused.
int closed_port();

// A loopback listener that never accepts and whose backlog is full, so a new connection
// neither completes nor is refused: the client's connect time-out runs out.
class BlackholeListener {
public:
    BlackholeListener();
    ~BlackholeListener();
    BlackholeListener(const BlackholeListener&) = delete;
    BlackholeListener& operator=(const BlackholeListener&) = delete;
    int port() const { return port_; }
    std::string base_url() const;

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace qm::test
