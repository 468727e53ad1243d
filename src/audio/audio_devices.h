#pragma once

#include <string>
#include <vector>

namespace qm {

struct AudioInputDevice {
    int index = 0;  // PortAudio's own index
    std::string name;
};

// PortAudio's devices with input channels, in PortAudio's order; the single entry
// (0, "Default") when there is none. Failures while walking the list end the walk quietly.
// Throws std::runtime_error when PortAudio cannot be initialised.
std::vector<AudioInputDevice> list_audio_input_devices();

}  // namespace qm
