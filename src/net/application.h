#pragma once

#include "net/cors.h"
#include "net/route.h"
#include "net/router.h"
#include "net/websocket_connection.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::net {

// One HTTP application: a route table, optional cross-origin rules, an optional request
// guard, start-up hooks and applications mounted under path prefixes. It never sees a
// socket: the server resolves each parsed request here and writes what comes back.
//
// Build it completely before it is served; afterwards it is only read (from any loop).
class Application {
public:
    using StartupHook = std::function<void(const boost::asio::any_io_executor& loop)>;
    // Looks at each request before anything else; a Response refuses it with that answer.
    using Guard = std::function<std::optional<Response>(const Request&)>;

    static constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;

    explicit Application(std::string title = "", std::string version = "");

    void add(Route route);
    void add_websocket(WebSocketRoute route);
    // Serves `app` under `prefix` ("/obs"): "/obs/x" reaches the app as "/x" with
    // Request::root_path "/obs"; "/obs" itself redirects to "/obs/". Only this
    // application's cross-origin rules and guard apply; the mounted app's hooks do not run.
    void mount(std::string prefix, std::shared_ptr<const Application> app);
    // Runs on the serving loop when a server starts serving this application.
    void on_startup(StartupHook hook);
    void set_cors(CorsPolicy cors) { cors_ = std::move(cors); }
    void set_guard(Guard guard) { guard_ = std::move(guard); }
    // Larger request bodies are answered with 413.
    void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }
    // Answers that any route may give before its handler runs (the guard's refusals), as an
    // OpenAPI "responses" object, for the API description.
    void set_common_responses(Json responses) { common_responses_ = std::move(responses); }

    const std::string& title() const { return title_; }
    const std::string& version() const { return version_; }
    const Router& router() const { return router_; }
    const std::optional<CorsPolicy>& cors() const { return cors_; }
    std::size_t body_limit() const { return body_limit_; }
    const Json& common_responses() const { return common_responses_; }
    const std::vector<StartupHook>& startup_hooks() const { return startup_hooks_; }
    struct Mount {
        std::string prefix;
        std::shared_ptr<const Application> app;
    };
    const std::vector<Mount>& mounts() const { return mounts_; }

    // What to do with one request. Exactly one of `answer`, `route`, `websocket` is set;
    // `request` is the request as the handler must see it (path inside the mount, params,
    // parsed body).
    struct Resolution {
        std::optional<Response> answer;
        std::shared_ptr<const Route> route;
        std::shared_ptr<const WebSocketRoute> websocket;
        Request request;
    };
    // Guard, preflight, mounts, routing (404/405) and body validation (422). `upgrade` is
    // true for a WebSocket upgrade request. Runs no handler.
    Resolution resolve(Request request, bool upgrade) const;

    // Runs a route's handler; a failure escaping it becomes the generic 500 answer.
    static Response run(const Route& route, const Request& request);

    // Last touches on every answer to `request` (the request as received): CORS headers.
    void finish(const Request& request, Response& response) const;

private:
    Resolution route(Request request, bool upgrade) const;

    std::string title_;
    std::string version_;
    Router router_;
    std::vector<Mount> mounts_;
    std::vector<StartupHook> startup_hooks_;
    std::optional<CorsPolicy> cors_;
    Guard guard_;
    std::size_t body_limit_ = kDefaultBodyLimit;
    Json common_responses_ = Json::object();
};

}  // namespace qm::net
