/*
 * Runs the controller's link to the sync server. A start copies the settings into an options
 * value, builds a client on a shared worker pool, puts it in server_sync_client and then starts
 * it. A restart takes the client out of that slot, stops it and goes through the same start if the
 * setting still asks for one. A standard exception during a start is printed and goes no further,
 * so captioning carries on without the relay.
 */
#include "backend/app_controller.h"

#include "client/console.h"
#include "client/server_sync.h"
#include "client/worker_pool.h"

#include <exception>
#include <stdexcept>

namespace qm {
namespace {

// An empty text counts as not set.
std::optional<std::string> optional_setting(const Config& config, std::string_view path) {
    std::string value = config.get_string(path, "");
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

// The pool is made on first use and kept, so a client built by a restart shares it with the one
// before. Once shutting_down_ is set this throws even if a pool exists; _start_server_sync()
// catches that and prints it.
std::shared_ptr<WorkerPool> AppController::relay_pool() {
    std::lock_guard lock(relay_pool_mutex_);
    if (shutting_down_) throw std::runtime_error("shutting down");
    if (!relay_pool_) relay_pool_ = std::make_shared<WorkerPool>(ServerSyncClient::kWorkers);
    return relay_pool_;
}

void AppController::restart_relay_if_transcribing() {
    std::lock_guard actions(actions_mutex_);
    if (!is_transcribing.load()) return;
    // The exchange empties the slot before stop(), so a relay that has since been disabled leaves
    // no client behind. An empty slot starts nothing here.
    if (auto relay = server_sync_client.exchange(nullptr)) {
        relay->stop();
        if (truthy(config_->get("server_sync.enabled", false))) _start_server_sync();
    }
}

void AppController::_start_server_sync() {
    try {
        const Config& cfg = *config_;
        ServerSyncOptions options;
        options.url = cfg.get_string("server_sync.url", "");
        if (options.url.empty()) {
            console::print_line("Server sync enabled but no URL configured");
            return;
        }
        options.room = cfg.get_string("server_sync.room", "default");
        options.passphrase = cfg.get_string("server_sync.passphrase", "");
        options.user_name = cfg.get_string("user.name", "User");
        options.fonts_dir = cfg.fonts_dir();
        options.font_source = cfg.get_string("display.font_source", "System Font");
        if (options.font_source == "System Font") options.font_source = "None";
        options.websafe_font = optional_setting(cfg, "display.websafe_font");
        options.google_font = optional_setting(cfg, "display.google_font");
        options.custom_font_file = optional_setting(cfg, "display.custom_font_file");
        options.user_color = cfg.get_string("display.user_color", "#4CAF50");
        options.text_color = cfg.get_string("display.text_color", "#FFFFFF");
        options.background_color = cfg.get_string("display.background_color", "#000000B3");

        // relay_pool() can throw here, before the store below, so a refused start leaves the slot
        // as it was.
        auto client = std::make_shared<ServerSyncClient>(std::move(options), relay_pool());
        server_sync_client.store(client);
        client->start();
    } catch (const std::exception& e) {
        console::print_line(std::string("Error starting server sync: ") + e.what());
    }
}

}  // namespace qm
