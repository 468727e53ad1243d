/*
 * Sorts connection failures into those worth another try and those that are final, and reads clues
 * from error text: an HTTP status number, or wording about used-up credit.
 */
#include "recognition/connection_loss.h"

#include <algorithm>
#include <cctype>

namespace qm {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative char values.
std::string lower(std::string text) {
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
            // Other statuses, such as 429 or 503, and an absent status compare false, so a retry
            // stays possible.
            return http_status == 401 || http_status == 403;
        default:
            return false;
    }
}

std::optional<int> upgrade_status_of(const std::string& error) {
    static const std::string marker = "HTTP ";
    // The last marker counts, and three digits must follow it directly: "HTTP 401" gives 401,
    // "HTTP 40" gives nothing, and "HTTP 4011" gives 401 because reading stops after three.
    const auto at = error.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    int status = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + marker.size(); i < error.size() && digits < 3; ++i, ++digits) {
        if (!std::isdigit(static_cast<unsigned char>(error[i]))) break;
        status = status * 10 + (error[i] - '0');
    }
    if (digits != 3) return std::nullopt;
    return status;
}

bool says_credits_exhausted(const std::string& code, const std::string& message) {
    // The warning ahead of the end comes as "credits_low", never as an error; an error that
    // speaks of credit means there is none left.
    const std::string text = lower(code + " " + message);
    // The subject must appear first, since words like "zero" or "empty" alone could belong to
    // another error. The code "credits_exhausted" passes on "credit" and then "exhaust".
    if (text.find("credit") == std::string::npos && text.find("balance") == std::string::npos) {
        return false;
    }
    return contains_any(text, {"exhaust", "insufficient", "used up", "out of", "no credit",
                               "no remaining", "depleted", "run out", "ran out", "zero", "empty"});
}

}  // namespace qm
