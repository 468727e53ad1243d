/*
 * Decides which web origins get access and writes the CORS headers that tell the browser so. The
 * factories turn comma-separated text into the origin list, which is only read afterwards.
 * preflight produces a whole answer to the browser's advance question, while decorate adds headers
 * to an answer made elsewhere, and both rely on is_allowed. An allowed origin is echoed back
 * because the header can name just one, and Vary tells caches that the answer depends on it.
 */
#include "net/cors.h"

#include "net/response.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qm::net {

CorsPolicy CorsPolicy::from_list(std::string_view comma_separated) {
    std::vector<std::string> origins;
    while (!comma_separated.empty()) {
        auto comma = comma_separated.find(',');
        std::string_view item = comma_separated.substr(0, comma);
        // After the last item the rest becomes empty, which ends the loop.
        comma_separated = comma == std::string_view::npos ? std::string_view()
                                                          : comma_separated.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
            item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
            item.remove_suffix(1);
        while (!item.empty() && item.back() == '/') item.remove_suffix(1);
        if (!item.empty()) origins.emplace_back(item);
    }
    return CorsPolicy(std::move(origins));
}

CorsPolicy CorsPolicy::from_environment() {
    const char* value = std::getenv(kEnvironmentVariable);
    return from_list(value ? value : kDefaultOrigins);
}

bool CorsPolicy::is_allowed(std::string_view origin) const {
    return std::any_of(origins_.begin(), origins_.end(), [&](const std::string& allowed) {
        // The comparison covers scheme, host and port together, so a listed port admits no other
        // port. "*" counts as a wildcard only when it is the entire item.
        return allowed == "*" || iequals(allowed, origin);
    });
}

bool CorsPolicy::is_preflight(const Request& request) {
    return request.method == "OPTIONS" && request.header("Origin") &&
           request.header("Access-Control-Request-Method");
}

std::optional<Response> CorsPolicy::preflight(const Request& request) const {
    if (!is_preflight(request)) return std::nullopt;
    const auto origin = request.header("Origin");
    // is_preflight has already established that Origin is present, so the optional can be
    // dereferenced.
    if (!is_allowed(*origin)) {
        Response refused = text_response("Disallowed CORS origin", 400);
        refused.headers.set("Vary", "Origin");
        return refused;
    }
    Response response = text_response("OK", 200);
    response.headers.set("Access-Control-Allow-Origin", *origin);
    response.headers.set("Access-Control-Allow-Methods",
                         "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (auto asked = request.header("Access-Control-Request-Headers"))
        response.headers.set("Access-Control-Allow-Headers", *asked);
    response.headers.set("Access-Control-Allow-Credentials", "true");
    response.headers.set("Access-Control-Max-Age", "600");
    response.headers.set("Vary", "Origin");
    return response;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
    auto origin = request.header("Origin");
    if (!origin || !is_allowed(*origin)) return;
    response.headers.set("Access-Control-Allow-Origin", *origin);
    response.headers.set("Access-Control-Allow-Credentials", "true");
    // Added rather than set, so that a Vary value from the handler survives.
    response.headers.add("Vary", "Origin");
}

}  // namespace qm::net
