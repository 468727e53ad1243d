#pragma once

namespace qm {

class AppController;
namespace net {
class Application;
}

// Registers the REST endpoints of the control API, in their documented order: the
// controller and settings endpoints (api_routes.cpp), then devices, updates and the
// account calls (api_routes_services.cpp).
void add_api_routes(net::Application& app, AppController& controller);

void add_controller_routes(net::Application& app, AppController& controller);
void add_service_routes(net::Application& app, AppController& controller);

}  // namespace qm
