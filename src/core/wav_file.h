#pragma once

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qm {

class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A 16-bit PCM WAV file at `required_rate` Hz as mono samples in [-1, 1) (channels are
// averaged). Anything else is refused with a message saying what the file is and how to
// convert it. Throws WavError.
std::vector<float> read_wav_mono(const std::filesystem::path& path, int required_rate = 16000);

}  // namespace qm
