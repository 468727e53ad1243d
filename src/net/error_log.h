#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

// The network layer logs failures only (no access log), to standard error, one line each,
// so that standard output stays for launcher events.
namespace qm::net {

// Expected ends of a connection (closed by the peer, cancelled at stop, timed out) are not
// failures and print nothing.
bool is_expected_error(const boost::system::error_code& ec);

void log_error(std::string_view where, const boost::system::error_code& ec);
void log_error(std::string_view where, std::string_view what);

}  // namespace qm::net
