#pragma once

namespace qm::net {
class Application;
}

namespace qm {

// The control page for people: GET "/" on the control API, with its script and style.
// It drives the back end only through the public routes and the control channel, so it
// cannot drift from the API. It must never be added to the display server's application:
// the display port is open to any page that embeds the captions.
void add_control_page_routes(net::Application& app);

}  // namespace qm
