/*
 * Decides from the Origin and Host headers whether a request may go on: check() turns a refusal by
 * is_allowed() into a 403 answer.
 */
#include "net/origin_guard.h"

#include "net/response.h"

namespace qm::net {

bool OriginGuard::is_own_origin(const Request& request, std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    const auto host = request.header("Host");
    // Equal lengths rule out a mere prefix match: Host "localhost:8000" needs an origin of 7 + 14
    // = 21 characters.
    if (!host || host->empty() || origin.size() != scheme.size() + host->size()) return false;
    return iequals(origin.substr(0, scheme.size()), scheme) &&
           iequals(origin.substr(scheme.size()), *host);
}

bool OriginGuard::is_allowed(const Request& request) const {
    const auto origin = request.header("Origin");
    if (!origin) return true;
    // Must precede the allow-list, which could otherwise accept it.
    if (iequals(*origin, "null")) return false;
    return is_own_origin(request, *origin) || allowed_.is_allowed(*origin);
}

std::optional<Response> OriginGuard::check(const Request& request) const {
    if (is_allowed(request)) return std::nullopt;
    return detail_response(403, "Origin not allowed");
}

}  // namespace qm::net
