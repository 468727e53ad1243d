#pragma once

#include <string>

namespace qm::audio {

// Initialises PortAudio once per process, keeping ALSA's and JACK's chatter off the output.
// Thread-safe. Returns PortAudio's error code (0 on success); a failure is retried at the
// next call.
int ensure_portaudio();

// PortAudio's text for an error code.
std::string portaudio_error_text(int code);

}  // namespace qm::audio
