/*
 * Implements a blocking WebSocket client by starting asynchronous reads on a private loop and
 * running it until they finish or a deadline passes. The loop advances only inside these calls, so
 * there is no background thread. After connect() succeeds, an open flag governs receiving and
 * closing; a failed read, a time-out or a local close clears it, and a separate flag remembers
 * whether a failed read was the cause.
 */
#include "support/net_test_client.h"

#include "support/net_test_loop.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestClient::Impl {
    // Declared first so that it is destroyed last, after the stream that uses it.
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
        // Closes the socket without a closing handshake, so destruction does not wait for the
        // server.
        beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    }
}

bool WsTestClient::connect(unsigned short port, const std::string& target,
                           const HeaderPairs& headers, std::chrono::milliseconds timeout) {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).expires_after(timeout);
    // A failed TCP connection throws; only a failed handshake is reported by returning false.
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Extra headers are added while the upgrade request is built, so this must be set before the
    // handshake.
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
        // The cancelled read's handler writes to the local variables above, so it is given time to
        // run before they go out of scope.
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
    // Without this the next message would be appended to this one.
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->open) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Each pass gets only the time that is left, so discarded frames do not extend the overall
        // wait.
        receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    // False when the client itself closed or a receive timed out, since neither sets the flag.
    return impl_->peer_closed;
}

void WsTestClient::send_text(const std::string& text) {
    // The frame type persists on the stream, so both send methods set it before writing.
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
