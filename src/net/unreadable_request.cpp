/*
 * Turns a failed read of an HTTP request into the error response to send, or into nullopt when the
 * failure is not about the request's content. The error code decides first; the request line is
 * split again by hand, because the parser may have stopped before it stored a target. The split
 * views point into the caller's bytes and are used only within the call.
 */
#include "net/unreadable_request.h"

#include "net/request_checks.h"
#include "net/response.h"

#include <boost/beast/http/error.hpp>

#include <string>

namespace qm::net {

namespace http = boost::beast::http;

namespace {

// The request line's words as far as they arrived: method, target, version.
struct RequestLine {
    std::string_view method, target, version;
};

RequestLine split_request_line(std::string_view bytes) {
    const auto end = bytes.find_first_of("\r\n");
    std::string_view line = bytes.substr(0, end);
    RequestLine out;
    std::string_view* words[] = {&out.method, &out.target, &out.version};
    // "GET /a" fills method and target and leaves version empty; words after the third are
    // ignored.
    for (auto* word : words) {
        const auto space = line.find(' ');
        *word = line.substr(0, space);
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return out;
}

// "HTTP/" and a version whose major number is not 1, such as "HTTP/2" or "HTTP/3.0".
bool names_another_version(std::string_view version) {
    constexpr std::string_view prefix = "HTTP/";
    if (version.substr(0, prefix.size()) != prefix) return false;
    version.remove_prefix(prefix.size());
    // "HTTP/2" has no dot, so the whole rest is the major number; "HTTP/2.x" fails the digit test
    // and ends as a 400.
    const auto dot = version.find('.');
    const std::string_view major = version.substr(0, dot);
    const auto is_number = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!is_number(major)) return false;
    if (dot != std::string_view::npos && !is_number(version.substr(dot + 1))) return false;
    return major != "1";
}

}  // namespace

std::optional<Response> unreadable_request_answer(const boost::system::error_code& ec,
                                                  std::string_view target,
                                                  std::string_view unparsed) {
    // bad_method serves only to name Beast's HTTP category; socket errors belong to other
    // categories.
    if (ec.category() != http::make_error_code(http::error::bad_method).category())
        return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::need_more || ec == http::error::short_read)
        return std::nullopt;
    const RequestLine line = split_request_line(unparsed);
    if (target.empty()) target = line.target;
    if (ec == http::error::header_limit) {
        // The limit covers the whole head, so the target's own length picks between 414 and 431.
        if (target.size() > kTargetLimit) return detail_response(414, "Request target too long");
        return detail_response(431, "Request header fields too large");
    }
    if (ec == http::error::bad_version && names_another_version(line.version))
        return detail_response(505, "HTTP version not supported");
    if (ec == http::error::body_limit) return detail_response(413, "Request body too large");
    return detail_response(400, "Invalid HTTP request: " + ec.message());
}

}  // namespace qm::net
