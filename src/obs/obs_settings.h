#pragma once

#include <string>
#include <vector>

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
// The longest wait before the screen is cleared, seconds (the settings check's bound too).
inline constexpr double kMaxClearAfter = 3600;

// Reads the settings with their defaults. A value the settings check would refuse (a
// hand-edited file) is ignored, its default applies, and a "Warning: ..." line for it is
// added to `warnings`.
ObsSettings read_obs_settings(const Config& config, std::vector<std::string>* warnings = nullptr);

}  // namespace qm::obs
