#pragma once

#include "net/cors.h"
#include "net/http_message.h"

#include <optional>
#include <string_view>

namespace qm::net {

// Refuses what a web page of another origin makes the user's browser send. Requests that
// need no preflight (a form POST, a no-cors fetch, a WebSocket upgrade) are sent without
// asking; CORS only hides their answer, so the request itself must be refused before it
// acts. A request passes when it carries no Origin (the desktop front end's HTTP client,
// scripts), when it comes from a page of this very server ("http://" and the request's
// Host, which the host guard has already checked), or when its origin is on the allow-list.
// "null" (sandboxed frames, local files, redirected requests) names no one and is refused
// even when the list allows every origin.
class OriginGuard {
public:
    explicit OriginGuard(CorsPolicy allowed) : allowed_(std::move(allowed)) {}

    bool is_allowed(const Request& request) const;
    // 403 {"detail": "Origin not allowed"} for a refused request, nullopt otherwise.
    std::optional<Response> check(const Request& request) const;

    // "http://" and the request's Host, compared without regard to case.
    static bool is_own_origin(const Request& request, std::string_view origin);

private:
    CorsPolicy allowed_;
};

}  // namespace qm::net
