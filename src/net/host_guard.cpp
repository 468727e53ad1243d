/*
 * Decides from the Host header whether a request was meant for this server. check fetches the
 * header, host_part reduces it to a bare lower-case host, and is_allowed compares that with
 * loopback, the configured bind host and, for a wildcard bind, the machine's own name and
 * addresses. Addresses are compared in canonical form, so two spellings of one address match.
 * mutex_ guards bind_host_, which may therefore be changed while other threads check requests.
 */
#include "net/host_guard.h"

#include "net/response.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qm::net {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// An empty host counts too, in line with HttpServer::listen, which binds it to 0.0.0.0.
bool is_wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// The canonical text of an address, so "::0:1" and "::1" compare equal; names stay as given.
std::string canonical(const std::string& host) {
    char buffer[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
        inet_ntop(AF_INET, &v4, buffer, sizeof buffer))
        return buffer;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
        inet_ntop(AF_INET6, &v6, buffer, sizeof buffer))
        return buffer;
    return host;
}

}  // namespace

std::string HostGuard::host_part(std::string_view header) {
    while (!header.empty() && std::isspace(static_cast<unsigned char>(header.back()))) header.remove_suffix(1);
    while (!header.empty() && std::isspace(static_cast<unsigned char>(header.front()))) header.remove_prefix(1);
    std::string_view host = header;
    if (!header.empty() && header.front() == '[') {
        auto close = header.find(']');
        // For "[::1]:8000" the bracket closes at index 4, so three characters from index 1 give
        // "::1". Without a closing bracket everything after the first one is kept.
        host = close == std::string_view::npos ? header.substr(1) : header.substr(1, close - 1);
    } else if (std::count(header.begin(), header.end(), ':') == 1) {
        // Exactly one colon means "name:port". A bare IPv6 address has at least two and is kept
        // whole, so "::1" does not lose its end as a port.
        host = header.substr(0, header.find(':'));
    }
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lower(host);
}

void HostGuard::set_bind_host(std::string bind_host) {
    std::lock_guard lock(mutex_);
    bind_host_ = canonical(lower(bind_host));
}

bool HostGuard::is_allowed(std::string_view host_header) const {
    const std::string host = host_part(host_header);
    // A header such as ":8000" leaves nothing to compare. It must stop here, since an empty host
    // would equal an empty bind host below.
    if (host.empty()) return false;
    if (is_loopback(host)) return true;
    std::string bind;
    {
        // Copied under the lock so that the system calls in is_machine_address run without holding
        // it.
        std::lock_guard lock(mutex_);
        bind = bind_host_;
    }
    if (canonical(host) == bind) return true;
    return is_wildcard(bind) && is_machine_address(host);
}

bool HostGuard::is_machine_address(const std::string& host) const {
    // The zeroed buffer with its last byte held back keeps the name terminated even if it is cut
    // short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && lower(name) == host) return true;
    const std::string wanted = canonical(host);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface may be listed without an address.
        if (!entry->ifa_addr) continue;
        char buffer[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
            inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
            inet_ntop(AF_INET6, &address->sin6_addr, buffer, sizeof buffer);
        } else {
            continue;
        }
        // A match ends the loop through its condition rather than by returning, so the list is
        // still freed below.
        found = wanted == buffer;
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<Response> HostGuard::check(const Request& request) const {
    auto host = request.header("Host");
    // A request without Host comes from no browser, so it cannot be a rebinding attack.
    if (!host || is_allowed(*host)) return std::nullopt;
    return detail_response(400, "Invalid host header");
}

}  // namespace qm::net
