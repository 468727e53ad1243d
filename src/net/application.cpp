/*
 * Decides what becomes of a parsed request and leaves running the handler to a separate step.
 * resolve() applies the guard and the CORS preflight once, then route() tries this application's
 * own routes and after them the mounts, handing over to the mounted application's route() with a
 * shortened path. run() later turns a matched route into a response, and finish() adds the CORS
 * headers.
 */
#include "net/application.h"

#include "net/error_log.h"
#include "net/response.h"

#include <exception>

namespace qm::net {

Application::Application(std::string title, std::string version)
    : title_(std::move(title)), version_(std::move(version)) {}

void Application::add(Route route) { router_.add(std::move(route)); }

void Application::add_websocket(WebSocketRoute route) { router_.add_websocket(std::move(route)); }

// Trailing slashes are dropped, "/obs/" becoming "/obs", because route() compares with the bare
// prefix and looks for the slash itself.
void Application::mount(std::string prefix, std::shared_ptr<const Application> app) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    mounts_.push_back({std::move(prefix), std::move(app)});
}

void Application::on_startup(StartupHook hook) { startup_hooks_.push_back(std::move(hook)); }

Application::Resolution Application::resolve(Request request, bool upgrade) const {
    if (guard_) {
        // The guard comes first, so a refused request gets no preflight answer and reaches neither
        // routes nor mounts.
        if (auto refused = guard_(request)) return {std::move(refused), nullptr, nullptr, {}};
    }
    if (cors_ && !upgrade) {
        if (auto preflight = cors_->preflight(request))
            return {std::move(preflight), nullptr, nullptr, {}};
    }
    return route(std::move(request), upgrade);
}

Application::Resolution Application::route(Request request, bool upgrade) const {
    Resolution result;
    if (upgrade) {
        std::map<std::string, std::string> params;
        if (auto ws = router_.match_websocket(request.path, params)) {
            request.params = std::move(params);
            result.websocket = std::move(ws);
            result.request = std::move(request);
            return result;
        }
    } else {
        auto match = router_.match(request.method, request.path);
        if (match.kind == Router::Match::Kind::found) {
            // Set before validation, so the body check sees the path parameters too.
            request.params = std::move(match.params);
            if (match.route->body) {
                Json faults = match.route->body->validate(request, request.json);
                if (!faults.empty()) {
                    result.answer = detail_list_response(422, faults);
                    return result;
                }
            }
            result.route = std::move(match.route);
            result.request = std::move(request);
            return result;
        }
        // A path known here only under other methods is answered at once, without trying the
        // mounts. If GET and then POST are allowed, the header reads "GET, POST".
        if (match.kind == Router::Match::Kind::method_not_allowed) {
            Response refused = detail_response(405, "Method Not Allowed");
            std::string allow;
            for (const auto& method : match.allowed) allow += (allow.empty() ? "" : ", ") + method;
            refused.headers.set("Allow", allow);
            result.answer = std::move(refused);
            return result;
        }
    }
    for (const auto& mount : mounts_) {
        if (request.path == mount.prefix && !upgrade) {
            // root_path holds the prefixes already stripped, so a redirect from a nested mount
            // still names the full path.
            std::string location = request.root_path + mount.prefix + "/";
            if (!request.query.empty()) location += "?" + request.query;
            result.answer = redirect_response(std::move(location));
            return result;
        }
        // With prefix "/obs", the path "/obs/ws" matches: the character at index 4 is a slash, and
        // the path goes on as "/ws". "/obsolete" has an "o" there and is passed over.
        if (request.path.size() > mount.prefix.size() &&
            request.path.compare(0, mount.prefix.size(), mount.prefix) == 0 &&
            request.path[mount.prefix.size()] == '/') {
            request.path.erase(0, mount.prefix.size());
            request.root_path += mount.prefix;
            // The mounted application's result is final, its 404 included; later mounts are not
            // tried.
            return mount.app->route(std::move(request), upgrade);
        }
    }
    result.answer = detail_response(404, "Not Found");
    return result;
}

Response Application::run(const Route& route, const Request& request) {
    try {
        return route.handler(request);
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the answer below is built without it.
        log_error(route.method + " " + route.path, e.what());
    } catch (...) {
        log_error(route.method + " " + route.path, "unknown failure");
    }
    return internal_error_response();
}

void Application::finish(const Request& request, Response& response) const {
    if (cors_) cors_->decorate(request, response);
}

}  // namespace qm::net
