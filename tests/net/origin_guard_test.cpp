/*
 * Checks which Origin and Host header pairs are let through and what a refusal looks like.
 * Requests are built in memory and handed straight to OriginGuard or CorsPolicy, so no server
 * runs. An origin gets in by being listed or by matching the request's own Host over http.
 */
#include "net/origin_guard.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

// nullopt leaves the header out altogether, which is not the same as an empty value: a missing
// Origin passes, an empty one is refused.
Request request_from(std::optional<std::string> origin, std::optional<std::string> host) {
    Request request;
    request.method = "POST";
    request.path = request.target = "/api/clear";
    if (origin) request.headers.set("Origin", *origin);
    if (host) request.headers.set("Host", *host);
    return request;
}

TEST(OriginGuardTest, OwnAndListedOriginsPassOthersAreRefused) {
    const OriginGuard guard(CorsPolicy::from_list("tauri://localhost,http://localhost:1420"));
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> host;
        bool passes;
    };
    // A listed origin passes whatever the Host says; otherwise scheme, name and port all have to
    // agree, with letter case ignored. Port 8081 against 80811 makes sure that a matching prefix
    // is not enough.
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8081", true},            // the front end's client, scripts
        {std::nullopt, std::nullopt, true},
        {"http://127.0.0.1:8081", "127.0.0.1:8081", true},  // a page of this server
        {"http://LocalHost:8081", "localhost:8081", true},
        {"http://[::1]:8081", "[::1]:8081", true},
        {"http://127.0.0.1", "127.0.0.1", true},
        {"tauri://localhost", "127.0.0.1:8081", true},      // listed
        {"http://localhost:1420", "127.0.0.1:8081", true},
        {"http://127.0.0.1:9999", "127.0.0.1:8081", false},  // another local server
        {"http://127.0.0.1:8081", "127.0.0.1:80811", false},
        {"http://127.0.0.1:80", "127.0.0.1:8081", false},
        {"http://localhost:8081", "127.0.0.1:8081", false},  // another name is another origin
        {"https://127.0.0.1:8081", "127.0.0.1:8081", false},
        {"ws://127.0.0.1:8081", "127.0.0.1:8081", false},
        {"http://127.0.0.1:8081/", "127.0.0.1:8081", false},
        {"https://evil.example", "127.0.0.1:8081", false},
        {"http://evil.example", "evil.example", true},      // Host is the host guard's to refuse
        {"null", "127.0.0.1:8081", false},
        {"NULL", "127.0.0.1:8081", false},
        {"", "127.0.0.1:8081", false},
        {"http://", "", false},
        {"http://127.0.0.1:8081", std::nullopt, false},
        {"tauri://localhost.evil.example", "127.0.0.1:8081", false},
    };
    for (const auto& c : cases) {
        const auto request = request_from(c.origin, c.host);
        // check returns a response only when it refuses, so an empty result means the request may
        // go on.
        const auto refused = guard.check(request);
        EXPECT_EQ(!refused, c.passes) << c.origin.value_or("(none)") << " at " << c.host.value_or("(none)");
        if (refused) {
            EXPECT_EQ(refused->status, 403u);
            EXPECT_EQ(refused->body, R"({"detail":"Origin not allowed"})");
        }
    }
}

TEST(OriginGuardTest, NullIsRefusedEvenWhenEveryOriginIsAllowed) {
    const OriginGuard everyone(CorsPolicy::from_list("*"));
    EXPECT_TRUE(everyone.is_allowed(request_from("https://anything.example", "127.0.0.1:1")));
    // Browsers send "null" for sandboxed frames and other opaque origins, so it identifies no
    // particular page and the wildcard does not cover it.
    EXPECT_FALSE(everyone.is_allowed(request_from("null", "127.0.0.1:1")));
    const OriginGuard no_one(CorsPolicy::from_list(""));
    // The server's own page passes by comparison with Host and needs no list entry, while the
    // tauri origin passed in the table above only because it was listed there.
    EXPECT_TRUE(no_one.is_allowed(request_from("http://127.0.0.1:1", "127.0.0.1:1")));
    EXPECT_FALSE(no_one.is_allowed(request_from("tauri://localhost", "127.0.0.1:1")));
}

TEST(OriginGuardTest, PreflightIsRecognised) {
    Request request = request_from("https://evil.example", "127.0.0.1:1");
    request.method = "OPTIONS";
    // OPTIONS with an Origin is not enough; the Access-Control-Request-Method header marks a
    // preflight, and as the last check shows, that header counts only together with OPTIONS.
    EXPECT_FALSE(CorsPolicy::is_preflight(request));
    request.headers.set("Access-Control-Request-Method", "POST");
    EXPECT_TRUE(CorsPolicy::is_preflight(request));
    request.method = "POST";
    EXPECT_FALSE(CorsPolicy::is_preflight(request));
}

}  // namespace
}  // namespace qm::net
