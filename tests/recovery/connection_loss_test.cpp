/*
 * Pins down how a lost recogniser connection is judged and put into words, using plain values and
 * no server. A loss carries a cause, an optional HTTP status and a detail text; from these the
 * code under test decides whether retrying is pointless and what a failed start tells the user.
 * Two text readers are checked as well: one takes the status out of a refusal message, the other
 * tells spent credits from other proxy errors. The tests share no state, so their order does not
 * matter.
 */
#include "recognition/connection_loss.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Cause = ConnectionLoss::Cause;

TEST(ConnectionLossTest, OnlyRefusedCredentialsAndAnEndedAccountGiveUp) {
    // The status matters only for a refused upgrade: 401 and 403 give up, while 404, 429 and 500
    // keep retrying. In the other rows the cause alone decides, so the status stays empty.
    struct Case {
        Cause cause;
        std::optional<int> status;
        bool gives_up;
    } cases[] = {
        {Cause::upgrade_refused, 401, true},  {Cause::upgrade_refused, 403, true},
        {Cause::upgrade_refused, 500, false}, {Cause::upgrade_refused, 429, false},
        {Cause::upgrade_refused, 404, false}, {Cause::auth_refused, {}, true},
        {Cause::session_ended, {}, true},     {Cause::credits_exhausted, {}, true},
        {Cause::peer_closed, {}, false},      {Cause::transport_error, {}, false},
        {Cause::keepalive_timeout, {}, false}, {Cause::stalled, {}, false},
        {Cause::handshake_failed, {}, false},
    };
    for (const auto& c : cases) {
        // The detail is the same in every row, so the verdict has to come from cause and status.
        ConnectionLoss loss{c.cause, c.status, "x"};
        EXPECT_EQ(loss.gives_up(), c.gives_up) << static_cast<int>(c.cause) << " " << c.status.value_or(0);
    }
}

TEST(ConnectionLossTest, UpgradeStatusIsReadFromTheRefusalText) {
    EXPECT_EQ(upgrade_status_of("server rejected WebSocket connection: HTTP 401"), 401);
    EXPECT_EQ(upgrade_status_of("server rejected WebSocket connection: HTTP 503"), 503);
    EXPECT_EQ(upgrade_status_of("Connection refused"), std::nullopt);
    // A lone digit after "HTTP " is not taken for a status: the result is empty, not 4.
    EXPECT_EQ(upgrade_status_of("HTTP 4"), std::nullopt);
}

TEST(ConnectionLossTest, AFailedStartIsToldInWords) {
    struct Case {
        Cause cause;
        std::optional<int> status;
        const char* detail;
        // Changes the wording for the same loss: a 401 blames the API key when false and the
        // account token when true.
        bool managed;
        const char* text;
    } cases[] = {
        {Cause::upgrade_refused, 401, "WebSocket error: server rejected WebSocket connection: HTTP 401", false,
         "The recogniser refused the API key (401 Unauthorized)"},
        {Cause::upgrade_refused, 403, "WebSocket error: server rejected WebSocket connection: HTTP 403", false,
         "The recogniser refused the API key (403 Forbidden)"},
        {Cause::upgrade_refused, 401, "WebSocket error: server rejected WebSocket connection: HTTP 401", true,
         "The transcription proxy refused the account token (401 Unauthorized)"},
        {Cause::upgrade_refused, 418, "WebSocket error: server rejected WebSocket connection: HTTP 418", false,
         "The recogniser refused the connection (HTTP 418)"},
        {Cause::transport_error, std::nullopt, "WebSocket error: Host not found (authoritative)", false,
         "Could not look up the recogniser's address (DNS): Host not found (authoritative)"},
        {Cause::transport_error, std::nullopt, "WebSocket error: Connection refused", false,
         "Could not connect to the recogniser: the connection was refused (nothing listens at its address)"},
        {Cause::transport_error, std::nullopt, "WebSocket error: The socket was timed out", false,
         "Timed out connecting to Deepgram"},
        {Cause::handshake_failed, std::nullopt, "Timed out waiting for proxy ready message", true,
         "Timed out connecting to Deepgram"},
        {Cause::auth_refused, std::nullopt, "Proxy auth error: bad token", true, "Proxy auth error: bad token"},
        {Cause::transport_error, std::nullopt, "WebSocket error: certificate verify failed", false,
         "Could not connect to the recogniser: certificate verify failed"},
    };
    for (const auto& c : cases) {
        const ConnectionLoss loss{c.cause, c.status, c.detail};
        EXPECT_EQ(start_failure_text(loss, c.managed), c.text) << c.detail;
    }
}

TEST(ConnectionLossTest, CreditsUsedUpIsToldFromOtherProxyErrors) {
    // Code or message alone can be enough: INSUFFICIENT_CREDITS counts with an empty message, and
    // "Out of credits" counts under the code "billing". Merely mentioning credit is not, as the
    // failed credit check in the last row shows.
    struct Case {
        const char* code;
        const char* message;
        bool exhausted;
    } cases[] = {
        {"INSUFFICIENT_CREDITS", "", true},
        {"", "Your credits are used up", true},
        {"billing", "Out of credits", true},
        {"", "Credit balance exhausted", true},
        {"", "No credits remaining", true},
        {"RATE_LIMIT", "Too many requests", false},
        {"", "Upstream recogniser unavailable", false},
        {"", "credit check failed, try again", false},
    };
    for (const auto& c : cases) EXPECT_EQ(says_credits_exhausted(c.code, c.message), c.exhausted) << c.message;
}

}  // namespace
}  // namespace qm
