/*
 * Runs the shared stream client straight over TCP: with no TLS step, a finished connect goes
 * directly on to the upgrade.
 */
#include "net/ws_stream_client.h"
#include "net/ws_stream_connect.h"

namespace qm::net {
namespace ws_detail {

using PlainClient = WsStreamClient<websocket::stream<beast::tcp_stream>, NoContext>;

// Must precede make_plain_ws_client(), whose make_shared instantiates the class.
template <>
void PlainClient::open_stream() {
    ws_.emplace(ioc_);
}

template <>
void PlainClient::secure_then_upgrade() {
    upgrade();
}

}  // namespace ws_detail

std::shared_ptr<WsClient> make_plain_ws_client(boost::asio::io_context& ioc, WsClientOptions options) {
    return std::make_shared<ws_detail::PlainClient>(ioc, std::move(options));
}

}  // namespace qm::net
