#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

// Writes an OBS configuration under `home` (~/.config/obs-studio) for a headless run: no
// first-run wizard, a 320x180 scene holding one colour source, x264 ultrafast in simple
// output mode, streaming RTMP to 127.0.0.1:<rtmp_port>, and obs-websocket on <ws_port> with
// `password`.
void write_obs_profile(const std::filesystem::path& home, int rtmp_port, int ws_port,
                       const std::string& password);

}  // namespace qm::test
