#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Small blocking HTTP and WebSocket clients for tests against a live loopback server.
namespace qm::test {

struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port. A JSON body gets
// Content-Type application/json unless `headers` names one. Throws on connection failure.
HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", const HeaderPairs& headers = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A WebSocket client; every wait has a deadline.
class WsTestClient {
public:
    WsTestClient();
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Connects and does the handshake. On a refused upgrade, returns false and keeps the
    // HTTP status in refused_status().
    bool connect(unsigned short port, const std::string& target, const HeaderPairs& headers = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    unsigned refused_status() const;

    // The next text frame, or nullopt when none came before the deadline or the
    // connection ended.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed or broke the connection before the deadline (frames that
    // arrive meanwhile are discarded).
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
