#pragma once

#include "net/ws_client.h"

#include <memory>

namespace qm::net {

// The WebSocket client over plain TCP and over TLS, each compiled in its own file.
std::shared_ptr<WsClient> make_plain_ws_client(boost::asio::io_context& ioc, WsClientOptions options);
std::shared_ptr<WsClient> make_tls_ws_client(boost::asio::io_context& ioc, WsClientOptions options);

}  // namespace qm::net
