/*
 * Runs the shared stream client over TLS, checking the certificate and host name in a handshake
 * between the TCP connect and the WebSocket upgrade.
 */
#include "net/ws_stream_client.h"
#include "net/ws_stream_connect.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qm::net {
namespace ws_detail {

using TlsClient =
    WsStreamClient<websocket::stream<beast::ssl_stream<beast::tcp_stream>>, asio::ssl::context>;

template <>
void TlsClient::open_stream() {
    // The stream keeps a reference to the context, so the context is built first. The verify mode
    // is set before the stream exists too, because a new SSL object takes its settings from the
    // context at creation.
    context_.emplace(asio::ssl::context::tls_client);
    context_->set_default_verify_paths();
    context_->set_verify_mode(asio::ssl::verify_peer);
    ws_.emplace(ioc_, *context_);
}

template <>
void TlsClient::secure_then_upgrade() {
    auto& ssl = ws_->next_layer();
    beast::error_code parse_ec;
    asio::ip::make_address(url_.host, parse_ec);
    const bool is_ip = !parse_ec;
    // SNI carries names only; IP literals are checked against the certificate's IP SANs.
    if (!is_ip && !SSL_set_tlsext_host_name(ssl.native_handle(), url_.host.c_str())) {
        return fail_connect("could not set the TLS server name");
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(url_.host));
    // Bounded by the deadline that on_resolve() set on the TCP layer. A failed certificate or name
    // check arrives as an error, and the upgrade request is then not sent.
    ssl.async_handshake(asio::ssl::stream_base::client,
                        [self = this->shared_from_this()](beast::error_code ec) {
                            if (ec) return self->fail_connect(describe(ec));
                            self->upgrade();
                        });
}

}  // namespace ws_detail

std::shared_ptr<WsClient> make_tls_ws_client(boost::asio::io_context& ioc, WsClientOptions options) {
    return std::make_shared<ws_detail::TlsClient>(ioc, std::move(options));
}

}  // namespace qm::net
