/*
 * Builds the lists of audio inputs and compute devices as JSON arrays, read afresh on each call.
 */
#include "backend/app_controller.h"

#include "audio/audio_devices.h"
#include "recognition/device_manager.h"

namespace qm {

AppController::Json AppController::get_audio_devices() {
    Json list = Json::array();
    for (const auto& device : list_audio_input_devices()) {
        list.push_back(Json{{"index", device.index}, {"name", device.name}});
    }
    return list;
}

AppController::Json AppController::get_compute_devices() {
    // The automatic choice comes first; the device manager's entries follow it, or a single cloud
    // entry when there is no manager.
    Json list = Json::array({Json{{"id", "auto"}, {"name", "Auto-detect"}}});
    if (device_manager) {
        for (const auto& [id, name] : device_manager->get_device_info()) list.push_back(Json{{"id", id}, {"name", name}});
    } else {
        list.push_back(Json{{"id", "cloud"}, {"name", "Cloud (Deepgram)"}});
    }
    return list;
}

}  // namespace qm
