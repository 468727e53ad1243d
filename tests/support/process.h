#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

using namespace std::chrono_literals;

// A child process whose standard output and error are collected line by line on reader
// threads. Killed (SIGKILL) and reaped on destruction if still running. It finds no speech
// model and downloads none (HF_HOME empty, HF_HUB_OFFLINE=1) unless `env` says otherwise;
// tests of local mode pass the shared cache (test_models.h).
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& exe, std::vector<std::string> args,
                 std::map<std::string, std::string> env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;

    std::vector<std::string> lines() const;   // stdout so far
    std::string stderr_text() const;
    // Stdout lines that parse as JSON objects with an "event" member.
    std::vector<nlohmann::json> events() const;

    // Waits until a stdout line satisfies the predicate; returns it.
    std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& pred,
                                             std::chrono::milliseconds timeout = 10s) const;
    std::optional<std::string> wait_for_line_containing(const std::string& text,
                                                        std::chrono::milliseconds timeout = 10s) const;
    // Waits for a launcher event with this "event" value (and the given members, if any).
    std::optional<nlohmann::json> wait_for_event(const std::string& event,
                                                 std::chrono::milliseconds timeout = 10s,
                                                 const nlohmann::json& members = nlohmann::json::object()) const;

    // Waits for the process to end; returns its exit status, or -signal when killed.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    bool running();

private:
    void read_stream(int fd, bool is_stdout);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> out_lines_;
    std::string err_text_;
    int streams_closed_ = 0;
    std::thread out_reader_;
    std::thread err_reader_;
};

// A base port with `count` consecutive free ports on 127.0.0.1 (randomised to keep
// concurrently running tests apart).
int free_port_block(int count = 6);

// Keeps a TCP port busy (listening) for the lifetime of the object.
class PortBlocker {
public:
    explicit PortBlocker(int port, const std::string& host = "127.0.0.1");
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

private:
    int fd_ = -1;
};

// A minimal blocking HTTP/1.1 client for tests (Connection: close).
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       std::map<std::string, std::string> headers = {},
                       const std::string& host = "127.0.0.1");

}  // namespace qm::test
