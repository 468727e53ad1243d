#pragma once

#include "net/http_message.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm::net {

// Answers only requests whose Host header names this server: a loopback name or address,
// the address it was told to listen on, or, for a wildcard listen address, any address of
// this machine (or its host name). A web page reached through a rebound DNS name carries
// its own name in Host and is refused, so it cannot drive the API or write files.
class HostGuard {
public:
    // `bind_host` is the --host value ("127.0.0.1", "0.0.0.0", "::", a name).
    void set_bind_host(std::string bind_host);

    bool is_allowed(std::string_view host_header) const;
    // 400 {"detail": "Invalid host header"} for a refused request, nullopt otherwise.
    std::optional<Response> check(const Request& request) const;

    // "name:port", "[::1]:port", "name" -> the lower-case host part without a final dot.
    static std::string host_part(std::string_view host_header);

private:
    bool is_machine_address(const std::string& host) const;

    mutable std::mutex mutex_;
    std::string bind_host_ = "127.0.0.1";
};

}  // namespace qm::net
