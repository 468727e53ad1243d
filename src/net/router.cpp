/*
 * Keeps HTTP and WebSocket routes in the order they were added and finds the first that fits a
 * path. Both lookups rely on match_path(), which compares pattern and path one segment at a time
 * and collects the placeholders' values. Rows are held as shared pointers to const, so a match can
 * keep its row without copying it.
 */
#include "net/router.h"

#include <algorithm>

namespace qm::net {
namespace {

// Cuts the first segment off rest. Afterwards rest is empty both at the end and after a trailing
// slash, so callers must look for the slash beforehand.
std::string_view next_segment(std::string_view& rest) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return segment;
}

}  // namespace

bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string>& params) {
    // Without a leading slash on both sides only identical texts match, and params is left as it
    // was.
    if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/')
        return pattern == path;
    std::map<std::string, std::string> found;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    bool more_pattern = true;
    bool more_path = true;
    while (more_pattern && more_path) {
        // Taken before the cut, these flags tell "/a/" from "/a": the first still has an empty
        // segment to come, so the flags differ and the match fails.
        more_pattern = pattern.find('/') != std::string_view::npos;
        more_path = path.find('/') != std::string_view::npos;
        std::string_view want = next_segment(pattern);
        std::string_view have = next_segment(path);
        if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
            // A placeholder needs text: "/fonts/" does not match "/fonts/{font_file}".
            if (have.empty()) return false;
            found.emplace(std::string(want.substr(1, want.size() - 2)), std::string(have));
        } else if (want != have) {
            return false;
        }
    }
    if (more_pattern != more_path) return false;
    // Filled only once the whole path fits, so a failed attempt leaves the caller's map untouched.
    params = std::move(found);
    return true;
}

void Router::add(Route route) {
    routes_.push_back(std::make_shared<const Route>(std::move(route)));
}

void Router::add_websocket(WebSocketRoute route) {
    websocket_routes_.push_back(std::make_shared<const WebSocketRoute>(std::move(route)));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match result;
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (!match_path(route->path, path, params)) continue;
        // A GET route also answers HEAD, so a HEAD route for the same path must be added before it
        // to be chosen.
        if (route->method == method || (method == "HEAD" && route->method == "GET")) {
            result.kind = Match::Kind::found;
            result.route = route;
            result.params = std::move(params);
            return result;
        }
        // The path fits but the method does not: note the method once and go on, as a later row
        // may still fit. A found result can therefore carry methods from earlier rows.
        if (std::find(result.allowed.begin(), result.allowed.end(), route->method) ==
            result.allowed.end())
            result.allowed.push_back(route->method);
    }
    if (!result.allowed.empty()) result.kind = Match::Kind::method_not_allowed;
    return result;
}

std::shared_ptr<const WebSocketRoute> Router::match_websocket(
    std::string_view path, std::map<std::string, std::string>& params) const {
    for (const auto& route : websocket_routes_)
        if (match_path(route->path, path, params)) return route;
    return nullptr;
}

}  // namespace qm::net
