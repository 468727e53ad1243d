#pragma once

#include "net/http_message.h"

#include <boost/system/error_code.hpp>

#include <optional>
#include <string_view>

namespace qm::net {

// The answer to a request the parser gave up on, so that the client learns why before the
// connection closes: 431 for a head over the limit (414 when it is the target that is too
// long), 505 for a version other than HTTP/1.x, 400 for anything else malformed. Nullopt
// when there is no one to answer: the peer closed, the wait timed out, the socket failed.
// `target` is the target when the request line was read; `unparsed` the bytes that were
// not (the request line among them when it was not read).
std::optional<Response> unreadable_request_answer(const boost::system::error_code& ec,
                                                  std::string_view target,
                                                  std::string_view unparsed);

}  // namespace qm::net
