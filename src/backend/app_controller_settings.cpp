#include "backend/app_controller.h"

#include "backend/display_link.h"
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
        return {true, "Settings applied. Engine reloading with new model/device."};
    }
    return {false, "Settings applied successfully."};
}

}  // namespace qm
