/*
 * Screens a request's head and the codes of close frames before anything acts on them. The request
 * checks return an answer to refuse with, or nullopt to go on, and the first refusal ends a check.
 * Only adopt_absolute_form changes the request: it writes Host itself, so check_request_head has
 * to count the Host lines before it runs.
 */
#include "net/request_checks.h"

#include "core/text.h"
#include "net/response.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

namespace {

// The result views the caller's text, so it must not outlive it; text of blanks alone comes back
// empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The codings of every Transfer-Encoding line, in order, without their parameters.
std::vector<std::string> transfer_codings(const Request& request) {
    std::vector<std::string> codings;
    // Several header lines count as one list: "gzip;x=1, Chunked" followed by "br" gives gzip,
    // chunked, br. Empty elements between commas are dropped.
    for (const auto& value : request.headers.all("Transfer-Encoding")) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view element = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            element = trimmed(element.substr(0, element.find(';')));
            if (!element.empty()) codings.push_back(ascii_lower(element));
        }
    }
    return codings;
}

std::optional<Response> check_transfer_encoding(const Request& request, unsigned version) {
    // An absent header passes, while one holding only blanks or commas yields no codings and is
    // refused below.
    if (!request.header("Transfer-Encoding")) return std::nullopt;
    const auto codings = transfer_codings(request);
    // HTTP/1.0 has no chunked framing: its length would be guessed.
    if (codings.empty() || version < 11)
        return detail_response(400, "Invalid Transfer-Encoding");
    // "chunked, gzip" and "chunked, chunked" both fail at i = 0, since 1 is not the size 2. "gzip,
    // chunked" passes here and gets the 501 below.
    for (std::size_t i = 0; i < codings.size(); ++i) {
        if (codings[i] == "chunked" && i + 1 != codings.size())
            return detail_response(400,
                                   "Invalid Transfer-Encoding: chunked must be the last coding");
    }
    for (const auto& coding : codings) {
        if (coding != "chunked")
            return detail_response(501, "Transfer-Encoding not supported: " + coding);
    }
    return std::nullopt;
}

bool is_base64_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::optional<Response> check_request_head(const Request& request, unsigned version) {
    // 10 and 11 divide to 1 and pass; 20 gives 2 and is refused.
    if (version / 10 != 1) return detail_response(505, "HTTP version not supported");
    if (request.target.size() > kTargetLimit)
        return detail_response(414, "Request target too long");
    const auto hosts = request.headers.all("Host").size();
    if (hosts == 0) return detail_response(400, "Missing Host header");
    if (hosts > 1) return detail_response(400, "More than one Host header");
    return check_transfer_encoding(request, version);
}

std::optional<Response> adopt_absolute_form(Request& request) {
    const std::string_view target = request.target;
    std::size_t scheme_end = 0;
    for (std::string_view scheme : {"http://", "https://"}) {
        // The two schemes differ at their fifth character, so at most one matches, leaving 7 or 8.
        if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme))
            scheme_end = scheme.size();
    }
    if (scheme_end == 0) return std::nullopt;  // origin form (or none this server serves)
    const std::string_view rest = target.substr(scheme_end);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    // User information in a target is deprecated and only ever used to mislead.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return detail_response(400, "Invalid request target");
    // "/" for no path or a fragment only; a query alone gets "/" before it.
    const std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    std::string origin_form(1, '/');
    if (!tail.empty() && tail.front() == '?') origin_form.append(tail);
    else if (!tail.empty() && tail.front() == '/') origin_form.assign(tail.data(), tail.size());
    // The authority is a view into request.target, so it is copied into Host before set_target
    // changes the target.
    request.headers.set("Host", std::string(authority));
    set_target(request, std::move(origin_form));
    return std::nullopt;
}

std::optional<Response> check_websocket_key(const Request& request) {
    const auto keys = request.headers.all("Sec-WebSocket-Key");
    // 16 bytes encode to 22 letters and "==", 24 characters in all. The size is tested first, so
    // the later indexing stays in range.
    bool valid = keys.size() == 1 && keys[0].size() == 24 && keys[0].compare(22, 2, "==") == 0;
    for (std::size_t i = 0; valid && i < 22; ++i) valid = is_base64_letter(keys[0][i]);
    if (valid) return std::nullopt;
    return detail_response(400, "Invalid Sec-WebSocket-Key header");
}

bool close_code_may_be_sent(std::uint16_t code) {
    if (code == 0) return true;
    if (code < 1000 || code >= 5000) return false;
    if (code >= 1004 && code <= 1006) return false;
    // Refuses 1015 to 2999 and lets 3000 to 4999 through, the range the protocol leaves to
    // libraries and applications; 1004 to 1006 were already turned away above.
    return code < 1015 || code >= 3000;
}

}  // namespace qm::net
