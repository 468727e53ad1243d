/*
 * Splits WebSocket addresses into their parts and implements the client that WsClient::create()
 * returns, which can exist before its address is known. async_connect() parses the address and
 * picks a TLS or a plain stream client by its scheme; from then on sends, receives and closes go
 * to that client. Until then sends and receives are answered with an error posted to the loop, and
 * a close() is remembered for the later connect.
 */
#include "net/ws_client.h"

#include "net/ws_stream_connect.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qm::net {

namespace asio = boost::asio;

bool parse_ws_url(const std::string& url, WsUrl& out) {
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        out.secure = false;
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        out.secure = true;
        rest = url.substr(6);
    } else {
        return false;
    }
    const auto path_at = rest.find_first_of("/?");
    std::string authority = rest.substr(0, path_at);
    out.target = path_at == std::string::npos ? "/" : rest.substr(path_at);
    if (out.target.front() == '?') out.target = '/' + out.target;
    if (authority.find('@') != std::string::npos) return false;  // no credentials in addresses
    out.port = out.secure ? "443" : "80";
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            out.port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) out.port = authority.substr(colon + 1);
    }
    if (out.host.empty() || out.port.empty()) return false;
    for (char c : out.port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

namespace {

// Chooses the stream type when the address is known and hands every call to that client.
class WsClientImpl : public WsClient {
public:
    WsClientImpl(asio::io_context& ioc, WsClientOptions options)
        : ioc_(ioc), options_(std::move(options)) {}

    void async_connect(const std::string& url, Done done) override {
        // stream_ is set once and never cleared, so one client makes one attempt; a bad address
        // leaves it unset and the call can be repeated.
        if (stream_) return post(std::move(done), "connection already opened");
        WsUrl parsed;
        if (!parse_ws_url(url, parsed)) return post(std::move(done), "invalid WebSocket address");
        stream_ = parsed.secure ? make_tls_ws_client(ioc_, options_) : make_plain_ws_client(ioc_, options_);
        if (closed_early_) stream_->close();  // the attempt then fails as aborted
        stream_->async_connect(url, std::move(done));
    }

    void async_send(std::string payload, bool binary, Done done) override {
        if (!stream_) return post(std::move(done), kClosed);
        stream_->async_send(std::move(payload), binary, std::move(done));
    }

    void async_receive(std::chrono::milliseconds timeout, OnReceive done) override {
        if (stream_) return stream_->async_receive(timeout, std::move(done));
        asio::post(ioc_, [done = std::move(done)] {
            WsReceiveResult closed;  // an error, without a close code
            closed.error = kClosed;
            done(std::move(closed));
        });
    }

    void close() override {
        if (stream_) return stream_->close();
        // There is no stream to close yet; async_connect() closes the one it creates before
        // starting it.
        closed_early_ = true;
    }

    bool is_open() const override { return stream_ && stream_->is_open(); }

private:
    static constexpr const char* kClosed = "WebSocket connection is closed";

    void post(Done done, std::string error) {
        if (!done) return;
        asio::post(ioc_, [done = std::move(done), error = std::move(error)] { done(error); });
    }

    asio::io_context& ioc_;
    WsClientOptions options_;
    std::shared_ptr<WsClient> stream_;
    bool closed_early_ = false;
};

}  // namespace

std::shared_ptr<WsClient> WsClient::create(asio::io_context& ioc, WsClientOptions options) {
    return std::make_shared<WsClientImpl>(ioc, std::move(options));
}

}  // namespace qm::net
