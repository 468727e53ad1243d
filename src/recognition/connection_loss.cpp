/*
 * Turns a lost or refused recogniser connection into decisions and words: whether a retry can
 * help, which HTTP status an upgrade error carries, what a failed start reports, and whether an
 * error means used-up credit. The functions keep no state between calls and work on the cause, the
 * status and the error text they are given. Much of it is substring matching, so the order of the
 * tests decides the answer when a text fits several.
 */
#include "recognition/connection_loss.h"

#include <algorithm>
#include <cctype>

namespace qm {
namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return text.find(word) != std::string::npos; });
}

}  // namespace

bool ConnectionLoss::gives_up() const {
    switch (cause) {
        case Cause::auth_refused:
        case Cause::session_ended:
        case Cause::credits_exhausted:
            return true;
        case Cause::upgrade_refused:
            // An empty http_status compares unequal to both numbers, so a refusal without a known
            // status counts as worth retrying.
            return http_status == 401 || http_status == 403;
        default:
            return false;
    }
}

std::optional<int> upgrade_status_of(const std::string& error) {
    static const std::string marker = "HTTP ";
    // Searching from the end makes the last "HTTP " count when the text holds several.
    const auto at = error.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    int status = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + marker.size(); i < error.size() && digits < 3; ++i, ++digits) {
        if (!std::isdigit(static_cast<unsigned char>(error[i]))) break;
        status = status * 10 + (error[i] - '0');
    }
    // Three digits are required: "HTTP 401" builds 4, 40, 401 and is returned, while "HTTP 1.1"
    // stops at the dot after one digit and yields nothing.
    if (digits != 3) return std::nullopt;
    return status;
}

namespace {

const char* status_reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return nullptr;
    }
}

std::string status_text(int status) {
    const char* reason = status_reason(status);
    // A status missing from the table appears as its bare number: 401 gives "401 Unauthorized",
    // 418 gives "418".
    return std::to_string(status) + (reason ? std::string(" ") + reason : std::string());
}

}  // namespace

std::string start_failure_text(const ConnectionLoss& loss, bool managed) {
    static const std::string prefix = "WebSocket error: ";
    // rfind with position 0 can match at the very start alone, so this strips the prefix there and
    // leaves it elsewhere in the text.
    std::string reason = loss.detail.rfind(prefix, 0) == 0 ? loss.detail.substr(prefix.size()) : loss.detail;
    const std::string low = lower(reason);
    if (loss.cause == ConnectionLoss::Cause::upgrade_refused && loss.http_status) {
        const int status = *loss.http_status;
        if (status == 401 || status == 403) {
            return std::string(managed ? "The transcription proxy refused the account token ("
                                       : "The recogniser refused the API key (") +
                   status_text(status) + ")";
        }
        return "The recogniser refused the connection (HTTP " + status_text(status) + ")";
    }
    if (loss.cause == ConnectionLoss::Cause::auth_refused) return reason;
    // Time-outs are tested before name lookups, so "resolve timed out" is reported as a time-out.
    // Matching uses the lowered copy; texts that quote the reason keep its original case.
    if (contains_any(low, {"timed out", "timeout"})) return "Timed out connecting to Deepgram";
    if (contains_any(low, {"host not found", "resolve", "name or service", "no address"})) {
        return "Could not look up the recogniser's address (DNS): " + reason;
    }
    if (low.find("connection refused") != std::string::npos) {
        return "Could not connect to the recogniser: the connection was refused (nothing listens at its address)";
    }
    return "Could not connect to the recogniser: " + reason;
}

bool says_credits_exhausted(const std::string& code, const std::string& message) {
    // The warning ahead of the end comes as "credits_low", never as an error; an error that
    // speaks of credit means there is none left.
    const std::string text = lower(code + " " + message);
    // Both a subject and a state are needed: "balance depleted" passes, but "quota exhausted"
    // fails here because it names neither credit nor balance.
    if (text.find("credit") == std::string::npos && text.find("balance") == std::string::npos) {
        return false;
    }
    return contains_any(text, {"exhaust", "insufficient", "used up", "out of", "no credit",
                               "no remaining", "depleted", "run out", "ran out", "zero", "empty"});
}

}  // namespace qm
