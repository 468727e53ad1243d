#include "backend/app_controller.h"

#include "backend/display_link.h"
#include "backend/engine_settings.h"
#include "recognition/engine_init_thread.h"
#include "relay/relay_client.h"

namespace qm {

namespace {

// Depth first, in member order: nested objects and dotted names write the same keys; an
// object without members writes nothing; lists and null are written whole.
void collect_update(const nlohmann::ordered_json& object, const std::string& prefix,
                    Config::Entries& entries) {
    for (const auto& [name, value] : object.items()) {
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        if (value.is_object()) {
            collect_update(value, path, entries);
        } else {
            entries.emplace_back(path, value);
        }
    }
}

bool differs(const Config::Value& configured, const std::optional<std::string>& current) {
    return !current || !configured.is_string() || configured.get<std::string>() != *current;
}

}  // namespace

std::pair<bool, std::string> AppController::apply_settings(const Json& settings) {
    const auto engine_inputs = engine_settings::read(*config_);
    // One transaction: a refused path or a failed save throws with nothing applied.
    if (settings.is_object()) {
        Config::Entries entries;
        collect_update(settings, "", entries);
        config_->update(entries);
    }

    if (web_server) refresh_display_settings(*web_server, *config_);
    // From the next caption on; the terms reach a running recording without a restart.
    _apply_vocabulary_settings();
    _configure_translation();

    // A running relay is restarted so that it reads every relay setting afresh.
    restart_relay_if_transcribing();
    apply_obs_settings();

    const auto model = config_->get("transcription.model", "base.en");
    const auto device = config_->get("transcription.device", "auto");
    const auto mode = config_->get("remote.mode", "local");
    const auto engine = transcription_engine.load();
    const std::string current_mode = engine && engine->mode() ? *engine->mode() : "local";
    const bool reload = differs(model, current_model_size()) ||
                        differs(device, current_device_config()) ||
                        differs(mode, current_mode);
    if (reload) {
        reload_engine();
        // A cloud engine only checks its settings: a start right after this answer must find
        // it ready. The on-device engine may fetch and load models for minutes: not waited for.
        const std::string new_mode = config_->get_string("remote.mode", "local");
        if (new_mode == "byok" || new_mode == "managed") wait_engine_initialised();
        return {true, "Settings applied. Engine reloading with new model/device."};
    }
    const auto changed = engine_settings::changed(engine_inputs, engine_settings::read(*config_));
    if (engine_settings::refresh_for(current_mode, changed) == engine_settings::Refresh::rebuild) {
        return rebuild_engine_for_settings();
    }
    return {false, "Settings applied successfully."};
}

std::pair<bool, std::string> AppController::rebuild_engine_for_settings() {
    {
        std::lock_guard actions(actions_mutex_);
        if (is_transcribing) {
            engine_rebuild_pending_ = true;
            return {false, "Settings applied successfully. The recogniser settings apply at the next "
                           "start: a recording is running."};
        }
        reload_engine_locked();
    }
    // A cloud engine only checks its settings: wait for that, so that a start right after
    // this answer finds it ready.
    wait_engine_initialised();
    return {true, "Settings applied. Engine reloaded with the new recogniser settings."};
}

void AppController::wait_engine_initialised() {
    std::shared_ptr<EngineInitThread> running;
    {
        std::lock_guard lock(engine_mutex_);
        running = engine_init_thread_;
    }
    if (running && running->is_alive()) running->wait_for(std::chrono::seconds(5));
}

}  // namespace qm
