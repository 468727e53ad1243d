/*
 * Serves scripted HTTP answers on a loopback port and records the requests it gets. One thread
 * accepts and starts a thread per connection, which reads one request, records it, asks the
 * handler for a response and closes the socket. mutex_ guards the handler, the request list, the
 * connection threads and the stop flag, while changed_ wakes both tests waiting for requests and
 * answers that are being delayed. Two further helpers supply ports where connecting fails or
 * hangs.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qm::test {
namespace {

int bind_loopback(int backlog, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname then reports.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Reads until the connection closes, the request is complete, or 5 s pass without data.
bool read_request(int fd, RecordedRequest& out) {
    std::string data;
    char buffer[16384];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    for (;;) {
        // Complete means header, blank line and body: with header_end at 50 and a content length
        // of 10, 64 bytes are needed. Without a Content-Length header the body is taken as empty.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        // The header is parsed once, when its end first shows up; later rounds only collect the
        // body.
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            std::size_t line_end = data.find("\r\n");
            const std::string request_line = data.substr(0, line_end);
            const auto sp1 = request_line.find(' ');
            const auto sp2 = request_line.find(' ', sp1 + 1);
            out.method = request_line.substr(0, sp1);
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from position 4, "/a".
            out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = line_end + 2;
            while (pos < header_end) {
                const std::size_t end = data.find("\r\n", pos);
                const std::string line = data.substr(pos, end - pos);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    // Names are stored in lower case, so lookups such as the one for
                    // content-length below work however the client wrote them. A repeated header
                    // keeps its last value.
                    out.headers[lower(line.substr(0, colon))] = value;
                }
                pos = end + 2;
            }
            if (auto it = out.headers.find("content-length"); it != out.headers.end()) {
                content_length = std::stoul(it->second);
            }
        }
    }
    out.body = data.substr(header_end + 4, content_length);
    return true;
}

// Loops because send may accept only part of the data. A client that has gone away ends it
// quietly, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = bind_loopback(64, &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// A request is counted once it has been read in full, which can be before its answer is sent.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The order matters: the flag is set and waiters are woken, then the acceptor is joined so that no
// new connection threads can appear, and only then are those joined. The listening socket is
// closed last, when nothing polls it any more. A second call returns at once, which lets the
// destructor follow an explicit stop.
void FakeHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because they need the same mutex
        // to record a request or to notice the stop.
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    ::close(listen_fd_);
}

// Returns true only if the full delay passed, meaning the answer should still be sent. A negative
// delay waits for the stop itself and so gives false.
bool FakeHttpServer::wait_or_stopped(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    if (delay.count() < 0) {
        changed_.wait(lock, [&] { return stopping_; });
        return false;
    }
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms limit bounds how long a stop goes unnoticed while no client connects.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd) {
    RecordedRequest request;
    if (read_request(fd, request)) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // The handler is copied and then called outside the lock, so a slow one holds up
            // neither other connections nor set_handler.
            handler = handler_;
        }
        changed_.notify_all();
        const ScriptedResponse response = handler ? handler(request) : ScriptedResponse{};
        bool answer = true;
        if (response.silent) {
            // Keeps the connection open without a word until the server stops, so the client runs
            // into its own timeout.
            wait_or_stopped(std::chrono::milliseconds(-1));
            answer = false;
        } else if (response.delay.count() > 0) {
            answer = wait_or_stopped(response.delay);
        }
        if (answer) {
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                              "\r\nContent-Type: " + response.content_type +
                              "\r\nContent-Length: " + std::to_string(response.body.size());
            for (const auto& [name, value] : response.headers) out += "\r\n" + name + ": " + value;
            out += "\r\nConnection: close\r\n\r\n";
            // Content-Length above still states the full size: a 10-byte body is announced as 10,
            // but only 5 bytes are sent before the close, which the client sees as a truncated
            // answer.
            out += response.cut_short ? response.body.substr(0, response.body.size() / 2) : response.body;
            send_all(fd, out);
        }
    }
    ::close(fd);
}

// Takes a free port and releases it at once, so connecting there is refused as long as nothing
// else binds it.
int closed_port() {
    int port = 0;
    const int fd = bind_loopback(1, &port);
    ::close(fd);
    return port;
}

BlackholeListener::BlackholeListener() {
    // Nothing ever accepts from this socket, and a backlog of 0 keeps its queue as short as the
    // system allows.
    listen_fd_ = bind_loopback(0, &port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // Fill the accept queue; further handshakes are then dropped and never complete.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects that no longer fit in the queue would otherwise hang
        // here. The results are not needed, and the descriptors are kept for the destructor to
        // close.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
}

BlackholeListener::~BlackholeListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
}

std::string BlackholeListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace qm::test
