#pragma once

namespace qm {

class AppController;
namespace net {
class Application;
}

// Registers the REST endpoints of the control API, in their documented order.
void add_api_routes(net::Application& app, AppController& controller);

}  // namespace qm
