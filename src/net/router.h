#pragma once

#include "net/route.h"
#include "net/websocket_connection.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

// Matches a path against patterns like "/fonts/{font_file}"; a {name} segment matches one
// non-empty segment. Fills `params` on success.
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string>& params);

// The route table of one application: HTTP rows and WebSocket rows, in registration order.
class Router {
public:
    struct Match {
        enum class Kind { found, method_not_allowed, not_found } kind = Kind::not_found;
        std::shared_ptr<const Route> route;
        std::map<std::string, std::string> params;
        std::vector<std::string> allowed;  // for 405: the methods the path does take
    };

    void add(Route route);
    void add_websocket(WebSocketRoute route);

    // The first row whose path and method fit. HEAD is served by a GET row.
    Match match(std::string_view method, std::string_view path) const;
    std::shared_ptr<const WebSocketRoute> match_websocket(
        std::string_view path, std::map<std::string, std::string>& params) const;

    const std::vector<std::shared_ptr<const Route>>& routes() const { return routes_; }
    const std::vector<std::shared_ptr<const WebSocketRoute>>& websocket_routes() const {
        return websocket_routes_;
    }

private:
    std::vector<std::shared_ptr<const Route>> routes_;
    std::vector<std::shared_ptr<const WebSocketRoute>> websocket_routes_;
};

}  // namespace qm::net
