#pragma once

#include "net/websocket_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

namespace qm::net {

// Starts a WebSocket session for an accepted upgrade request. When the route names a target
// loop other than the socket's, the socket's native handle is released here and the
// session is built on the target loop (see WebSocketRoute::target).
void hand_over_websocket(boost::asio::ip::tcp::socket socket,
                         boost::beast::http::request<boost::beast::http::string_body> upgrade,
                         std::shared_ptr<const WebSocketRoute> route, Request request);

}  // namespace qm::net
