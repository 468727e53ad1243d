#pragma once

#include <string>

namespace qm {
class Config;
}

namespace qm::obs {

// The obs.* settings, none of which a new settings file holds.
struct ObsSettings {
    bool captions = false;                  // obs.captions
    std::string url = "ws://127.0.0.1:4455";  // obs.url
    std::string password;                   // obs.password (a secret: never logged)
    bool send_previews = false;             // obs.send_previews
    int lines = 2;                          // obs.lines, 1 to 4
    double clear_after = 8.0;               // obs.clear_after, seconds; 0 or less: never
    bool follow_stream = false;             // obs.follow_stream

    bool operator==(const ObsSettings&) const = default;
};

inline constexpr int kMinLines = 1;
inline constexpr int kMaxLines = 4;

// Reads the settings with their defaults; lines outside 1 to 4 are brought to the nearer end.
ObsSettings read_obs_settings(const Config& config);

}  // namespace qm::obs
