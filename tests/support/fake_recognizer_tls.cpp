/*
 * Runs a session over TLS and builds the server context it needs. The handshake comes first, and
 * only its success leads to the shared path that reads the upgrade request.
 */
#include "support/fake_recognizer_session.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qm::test {

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <>
void Session<TlsWs>::run() {
    ws_->next_layer().async_handshake(asio::ssl::stream_base::server,
                                      [self = this->shared_from_this()](beast::error_code ec) {
                                          // A failed handshake leaves no entry in the record, as
                                          // no request was read.
                                          if (ec) return self->ended();
                                          self->read_request();
                                      });
}

void start_tls_session(FakeRecognizer::Impl* owner, tcp::socket socket) {
    // The context is dereferenced here, so the owner must have it set before a connection arrives.
    auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *owner->ssl_ctx);
    std::make_shared<Session<TlsWs>>(owner, std::move(ws))->run();
}

std::shared_ptr<asio::ssl::context> make_server_tls_context(const std::string& cert_file,
                                                            const std::string& key_file) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // Either load throws if its file cannot be used.
    context->use_certificate_chain_file(cert_file);
    context->use_private_key_file(key_file, asio::ssl::context::pem);
    return context;
}

}  // namespace qm::test
