#include "control_page/control_page.h"

#include "control_page/page_assets.h"
#include "net/application.h"
#include "net/response.h"

#include <string>

namespace qm {

namespace {

// The page runs only its own script and style, talks only to its own origin, frames only
// the caption page of its own origin (the live preview), and cannot be framed itself: a
// foreign page cannot overlay or click it.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

net::Response asset(std::string_view body, std::string content_type) {
    auto response = net::bytes_response(std::string(body), std::move(content_type));
    response.headers.set("Content-Security-Policy", std::string(kPolicy));
    response.headers.set("X-Frame-Options", "DENY");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("Referrer-Policy", "no-referrer");
    response.headers.set("Cache-Control", "no-store");
    return response;
}

net::Route asset_route(std::string path, std::string name, std::string summary,
                       std::string_view (*body)(), std::string content_type) {
    net::Route route;
    route.method = "GET";
    route.path = std::move(path);
    route.name = std::move(name);
    route.handler = [body, type = std::move(content_type)](const net::Request&) {
        return asset(body(), type);
    };
    route.summary = std::move(summary);
    return route;
}

}  // namespace

void add_control_page_routes(net::Application& app) {
    app.add(asset_route("/", "control_page", "The control page", &control_page::html,
                        "text/html; charset=utf-8"));
    app.add(asset_route("/control/app.js", "control_page_script", "The control page's script",
                        &control_page::script, "text/javascript; charset=utf-8"));
    app.add(asset_route("/control/app.css", "control_page_style", "The control page's style",
                        &control_page::style, "text/css; charset=utf-8"));
}

}  // namespace qm
