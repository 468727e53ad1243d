#pragma once

#include "net/http_message.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

// Cross-origin rules: only origins on the allow-list get access; for them every method and
// every request header is allowed, with credentials.
//
// The list comes from the environment variable QUILLMERE_CORS_ORIGINS (origins separated by
// commas, e.g. "http://localhost:1420,tauri://localhost"; "*" allows every origin) so it can
// change without a rebuild; unset, the built-in list of the desktop front end's origins
// (kDefaultOrigins) applies. An empty value allows no cross-origin access.
class CorsPolicy {
public:
    static constexpr const char* kEnvironmentVariable = "QUILLMERE_CORS_ORIGINS";
    static constexpr const char* kDefaultOrigins =
        "tauri://localhost,http://tauri.localhost,https://tauri.localhost,"
        "http://localhost:1420,http://127.0.0.1:1420";

    CorsPolicy() = default;
    explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}
    static CorsPolicy from_list(std::string_view comma_separated);
    // From QUILLMERE_CORS_ORIGINS, or the default list when it is unset.
    static CorsPolicy from_environment();

    bool is_allowed(std::string_view origin) const;
    const std::vector<std::string>& origins() const { return origins_; }

    // OPTIONS with Origin and Access-Control-Request-Method: the browser asking first.
    static bool is_preflight(const Request& request);
    // The answer to a preflight (OPTIONS with Origin and Access-Control-Request-Method), or
    // nullopt when the request is no preflight. An origin off the list answers 400.
    std::optional<Response> preflight(const Request& request) const;
    // Adds the access headers to an answer for an allowed origin.
    void decorate(const Request& request, Response& response) const;

private:
    std::vector<std::string> origins_;
};

}  // namespace qm::net
