/*
 * Starts a program under test as a child process and collects what it prints, and also probes for
 * free ports, occupies a port and sends blocking HTTP requests. The constructor forks and starts
 * two reader threads, which store stdout lines and stderr text under one mutex and signal a
 * condition variable. The line and event waits sleep on that variable, while the end of the
 * process is found by polling waitpid. The first exit status is kept because a child can be reaped
 * only once.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace qm::test {

ChildProcess::ChildProcess(const std::filesystem::path& exe, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");

    // No speech model and no download, unless a test asks for them: local mode then ends in
    // its error state at once instead of fetching a model in a test about something else.
    env.try_emplace("HF_HOME", std::string(QM_TEST_HF_HOME) + "-none");
    env.try_emplace("HF_HUB_OFFLINE", "1");
    // Inherited entries that `env` also names are dropped, so the child sees one value for each of
    // those names. Everything is built before the fork because allocating in the child of a
    // threaded process can deadlock.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (!env.count(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    // These pointers refer into env_strings, args and exe_str, which must not change until execve;
    // both arrays need a closing null pointer.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe_str = exe.string();
    std::vector<char*> argv{exe_str.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child puts the pipes in place of its stdout and stderr. If execve returns it failed, and
    // _exit reports 127 without running the parent's exit handlers or flushing its copied buffers.
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        ::execve(exe_str.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; otherwise the readers would never see end of
    // file.
    out_reader_ = std::thread([this, fd = out[0]] { read_stream(fd, true); });
    err_reader_ = std::thread([this, fd = err[0]] { read_stream(fd, false); });
}

ChildProcess::~ChildProcess() {
    // running() also reaps a child that has already ended, so only a live one is signalled.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    // The readers use this object's members, so they must finish before those are destroyed.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::read_stream(int fd, bool is_stdout) {
    std::string pending;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is repeated, not taken for the end of the stream.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (!is_stdout) {
            err_text_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read can end in the middle of a line: after "ab\ncd" the line "ab" is stored and "cd"
        // waits for its newline.
        while ((nl = pending.find('\n')) != std::string::npos) {
            out_lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a newline is still delivered.
    if (is_stdout && !pending.empty()) out_lines_.push_back(pending);
    // Reaches 2 when both pipes are finished, which is what wait_exit waits for.
    ++streams_closed_;
    cv_.notify_all();
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lock(mutex_);
    return out_lines_;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return err_text_;
}

// Text that is not JSON makes parse throw; that counts as no event, so ordinary output may be
// mixed with events.
static std::optional<nlohmann::json> as_event(const std::string& line) {
    try {
        auto j = nlohmann::json::parse(line);
        if (j.is_object() && j.contains("event")) return j;
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<nlohmann::json> ChildProcess::events() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines()) {
        if (auto e = as_event(line)) out.push_back(*e);
    }
    return out;
}

std::optional<std::string> ChildProcess::wait_for_line(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Each wake scans from the first line, so output from before the call also matches, and
    // repeating a call finds the same line again. The predicate runs with the mutex held and must
    // not call methods that lock it, such as lines().
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& line : out_lines_) {
            if (pred(line)) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<std::string> ChildProcess::wait_for_line_containing(
    const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for_line([&](const std::string& l) { return l.find(text) != std::string::npos; },
                         timeout);
}

std::optional<nlohmann::json> ChildProcess::wait_for_event(const std::string& event,
                                                           std::chrono::milliseconds timeout,
                                                           const nlohmann::json& members) const {
    auto line = wait_for_line(
        [&](const std::string& l) {
            auto e = as_event(l);
            if (!e || (*e)["event"] != event) return false;
            // Members are a subset test: the event may carry more than was asked for.
            for (const auto& [k, v] : members.items()) {
                if (!e->contains(k) || (*e)[k] != v) return false;
            }
            return true;
        },
        timeout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
}

// Polls every 10 ms. The deadline is checked after waitpid, so a zero timeout still makes one
// check.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // An exit code of 3 gives 3; death by SIGKILL gives -9.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            // Let the readers take what the process wrote last.
            std::unique_lock lock(mutex_);
            // Bounded, because a descendant of the process may have inherited the pipes and keep
            // them open.
            cv_.wait_for(lock, 2s, [this] { return streams_closed_ == 2; });
            return exit_status_;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Not a pure query: when the child has ended, this reaps it and stores its status.
bool ChildProcess::running() {
    if (exit_status_ || pid_ <= 0) return false;
    return !wait_exit(0ms).has_value();
}

// Tests the port by binding it and closing the socket again, so nothing stays reserved.
static bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int free_port_block(int count) {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // The base stays far enough below 65535 for a small block: with a count of 6 the highest port
    // is 59005.
    std::uniform_int_distribution<int> dist(20000, 59000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = dist(rng);
        bool ok = true;
        // Stops at the first taken port, then a new base is drawn.
        for (int i = 0; i < count && ok; ++i) ok = port_free(base + i);
        if (ok) return base;
    }
    throw std::runtime_error("no free port block");
}

PortBlocker::PortBlocker(int port, const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets the bind succeed while old connections on the port linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // No connection is ever accepted; listening is enough to hold the port. A throwing constructor
    // gets no destructor call, so the socket is closed here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot occupy port " + std::to_string(port));
    }
}

PortBlocker::~PortBlocker() { ::close(fd_); }

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body, std::map<std::string, std::string> headers,
                       const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Limits each recv to 30 seconds, not the whole exchange.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // A header from the caller replaces a default only when spelled exactly like this, since the
    // map compares case.
    if (!headers.count("Host")) headers["Host"] = host + ":" + std::to_string(port);
    if (!body.empty() && !headers.count("Content-Type")) headers["Content-Type"] = "application/json";
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    // "Connection: close" makes the server end the connection, which is how the receive loop knows
    // the reply is complete.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data. MSG_NOSIGNAL turns a closed connection into an
        // error instead of a SIGPIPE that would end the test, and a reply already sent is still
        // read.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);

    HttpReply reply;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("malformed HTTP reply: " + raw);
    const std::string head = raw.substr(0, head_end);
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404.
    reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    // pos stays on the line break before the next header, hence the offsets of 2; a repeated
    // header keeps its last value.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[name] = value;
        }
        pos = next;
    }
    std::string rest = raw.substr(head_end + 4);
    if (reply.headers["transfer-encoding"] == "chunked") {
        std::string decoded;
        std::size_t p = 0;
        // For "5\r\nhello\r\n0\r\n\r\n", eol is 1, the five bytes from 3 are taken and p moves to
        // 10, where size 0 ends the loop.
        while (p < rest.size()) {
            const auto eol = rest.find("\r\n", p);
            const std::size_t size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
            if (size == 0) break;
            decoded += rest.substr(eol + 2, size);
            p = eol + 2 + size + 2;
        }
        rest = decoded;
    }
    reply.body = rest;
    return reply;
}

}  // namespace qm::test
