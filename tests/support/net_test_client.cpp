#include "support/net_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

namespace {

// Runs the loop until `done` or the deadline; false on a time-out.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        ioc.run_one_for(deadline - now);
    }
    return true;
}

}  // namespace

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const HeaderPairs& headers,
                        std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        request.set(name, value);
        if (beast::iequals(name, "Content-Type")) has_type = true;
    }
    if (!body.empty() && !has_type) request.set(http::field::content_type, "application/json");
    request.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
    request.keep_alive(false);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code write_ec, read_ec;
    bool done = false;
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        write_ec = ec;
        // Read even after a failed write: the server may have answered early (413).
        http::async_read(stream, buffer, response, [&](beast::error_code ec2, std::size_t) {
            read_ec = ec2;
            done = true;
        });
    });
    if (!run_until(ioc, done, timeout)) throw std::runtime_error("HTTP request timed out");
    if (read_ec) throw beast::system_error(read_ec);
    HttpAnswer answer;
    answer.status = response.result_int();
    for (const auto& field : response)
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    answer.body = response.body();
    return answer;
}

struct WsTestClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    unsigned refused = 0;
    bool open = false;
    bool peer_closed = false;
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}

WsTestClient::~WsTestClient() {
    if (impl_->open) {
        beast::error_code ignored;
        beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    }
}

bool WsTestClient::connect(unsigned short port, const std::string& target,
                           const HeaderPairs& headers, std::chrono::milliseconds timeout) {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).expires_after(timeout);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    beast::get_lowest_layer(ws).expires_never();
    if (ec) {
        impl_->refused = response.result_int();
        return false;
    }
    impl_->open = true;
    return true;
}

unsigned WsTestClient::refused_status() const { return impl_->refused; }

std::optional<std::string> WsTestClient::receive(std::chrono::milliseconds timeout) {
    if (!impl_->open) return std::nullopt;
    bool done = false;
    beast::error_code result;
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!run_until(impl_->ioc, done, timeout)) {
        // A read cannot be resumed after a cancel: the client is unusable from here on.
        beast::get_lowest_layer(impl_->ws).cancel();
        run_until(impl_->ioc, done, std::chrono::seconds(5));
        impl_->open = false;
        return std::nullopt;
    }
    if (result) {
        impl_->open = false;
        impl_->peer_closed = true;
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->open) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    return impl_->peer_closed;
}

void WsTestClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsTestClient::send_binary(const std::string& data) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(data));
}

void WsTestClient::close() {
    if (!impl_->open) return;
    beast::error_code ignored;
    impl_->ws.close(websocket::close_code::normal, ignored);
    impl_->open = false;
}

}  // namespace qm::test
