#pragma once

#include <optional>
#include <string>

namespace qm {

// Why a recogniser connection ended, or could not be opened, while recording.
struct ConnectionLoss {
    enum class Cause {
        peer_closed,        // close frame from the peer (any code)
        transport_error,    // reset, refused, failed send or read
        keepalive_timeout,  // a ping went unanswered for the pong limit
        stalled,            // nothing at all received for too long, pongs included
        upgrade_refused,    // the HTTP upgrade answered with a status (`http_status`)
        auth_refused,       // the managed proxy refused the handshake
        handshake_failed,   // no or an unusable handshake reply
        session_ended,      // the managed proxy sent `session_end`
        credits_exhausted,  // the managed proxy reported that the credits are used up
        terms_refused,      // closed soon after opening with terms, before any result
    };
    Cause cause = Cause::transport_error;
    std::optional<int> http_status;
    std::string detail;  // the failure's text, for the log and the final error

    // True when another try cannot help: the credentials are refused, or the account's
    // session or credit is over. Everything else (network trouble, server errors, 429,
    // timeouts) is worth retrying.
    bool gives_up() const;
};

// An HTTP status from an upgrade refusal ("... HTTP 401"), or nothing.
std::optional<int> upgrade_status_of(const std::string& error);

// Why a start failed, in words, for a first connection that ended with `loss`: a refused
// key with its status, a failed name lookup, a refused connection; "Timed out connecting
// to Deepgram" only for a time-out. `managed`: the proxy's account token, not a key.
std::string start_failure_text(const ConnectionLoss& loss, bool managed);

// True for a managed proxy error whose code or message says the credits are used up.
bool says_credits_exhausted(const std::string& code, const std::string& message);

}  // namespace qm
