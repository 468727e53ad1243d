#include "backend/api_routes.h"

#include "backend/app_controller.h"
#include "net/application.h"
#include "net/response.h"
#include "version.h"

namespace qm {

using net::Json;
using net::Request;
using net::Response;
using net::Route;
using net::RunsOn;

void add_api_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{"GET", "/api/status", "get_status", RunsOn::loop, std::nullopt,
                  [c](const Request&) { return net::json_response(c->get_status()); },
                  "Controller status", {}});
    app.add(Route{"GET", "/api/version", "get_version", RunsOn::loop, std::nullopt,
                  [](const Request&) { return net::json_response(Json{{"version", kVersion}}); },
                  "Program version", {}});
}

}  // namespace qm
