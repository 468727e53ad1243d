/*
 * Walks PortAudio's device table in index order and keeps the entries that can record, falling
 * back to a single placeholder.
 */
#include "audio/audio_devices.h"

#include "audio/portaudio_init.h"

#include <portaudio.h>

#include <stdexcept>

namespace qm {

std::vector<AudioInputDevice> list_audio_input_devices() {
    if (const int err = audio::ensure_portaudio(); err != paNoError) {
        throw std::runtime_error("Could not initialise audio: " + audio::portaudio_error_text(err));
    }
    std::vector<AudioInputDevice> devices;
    try {
        // On failure the count is a negative error code, so the loop body never runs and the
        // fallback entry below is used.
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info) break;
            if (info->maxInputChannels > 0) devices.push_back({i, info->name ? info->name : ""});
        }
    } catch (...) {
        // What was gathered so far stands.
    }
    if (devices.empty()) devices.push_back({0, "Default"});
    return devices;
}

}  // namespace qm
