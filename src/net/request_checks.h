#pragma once

#include "net/http_message.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// Checks of a request's head that come before routing, on every server. Each refusal is an
// answer after which the connection closes: what follows the head cannot be framed safely.
namespace qm::net {

// Longer request targets are answered 414. The whole head has its own, larger, bound.
constexpr std::size_t kTargetLimit = 8 * 1024;

// HTTP/1.x only (505), a target within kTargetLimit (414), exactly one Host (400), and a
// Transfer-Encoding that ends with a single chunked (400) and names no other coding (501).
// `version` as the parser gives it: 11 for HTTP/1.1, 20 for HTTP/2.0.
std::optional<Response> check_request_head(const Request& request, unsigned version);

// An absolute-form target ("http://host:port/path?query") is served as its origin form; its
// authority replaces Host, so it is checked where Host is. 400 when it is malformed.
std::optional<Response> adopt_absolute_form(Request& request);

// A WebSocket opening request needs exactly one Sec-WebSocket-Key, the base64 of 16 bytes.
std::optional<Response> check_websocket_key(const Request& request);

// Whether a peer may send this code in a close frame; 0 stands for a frame without a code.
bool close_code_may_be_sent(std::uint16_t code);

}  // namespace qm::net
