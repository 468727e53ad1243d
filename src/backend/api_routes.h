#pragma once

namespace qm {

class AppController;
namespace net {
class Application;
}

// Registers the REST endpoints of the control API, in their documented order: the
// transcription endpoints (api_routes.cpp), the file endpoints (api_routes_files.cpp),
// the settings endpoints (api_routes.cpp), then devices and the engine,
// updates and the account calls (api_routes_services.cpp).
void add_api_routes(net::Application& app, AppController& controller);

void add_transcription_routes(net::Application& app, AppController& controller);
// The transcript as files: the save endpoint and the caption export (api_routes_files.cpp).
void add_file_routes(net::Application& app, AppController& controller);
void add_settings_routes(net::Application& app, AppController& controller);
void add_engine_routes(net::Application& app, AppController& controller);
void add_update_routes(net::Application& app, AppController& controller);
void add_account_routes(net::Application& app, AppController& controller);

}  // namespace qm
