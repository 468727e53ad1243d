#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// 16 kHz mono audio for the on-device engine's tests, made with espeak-ng and sox.
std::vector<float> spoken(const std::string& text, const std::string& voice = "en-us", int words_per_minute = 160);
std::vector<float> silence(double seconds);
// sox's white (or "pink", "brown") noise at `volume`.
std::vector<float> noise(double seconds, const std::string& colour = "white", double volume = 0.1);
// Appends `more` to `audio`.
void append(std::vector<float>& audio, const std::vector<float>& more);
// As a 16-bit WAV file (the virtual microphone's input).
void write_wav(const std::filesystem::path& file, const std::vector<float>& audio);

}  // namespace qm::test
