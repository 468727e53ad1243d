/*
 * Reads the obs.* settings, taking each fallback from the ObsSettings member initialisers so that
 * defaults are stated once.
 */
#include "obs/obs_settings.h"

#include "settings/config.h"

#include <algorithm>

namespace qm::obs {

ObsSettings read_obs_settings(const Config& config) {
    const ObsSettings defaults;
    ObsSettings settings;
    settings.captions = config.get_bool("obs.captions", defaults.captions);
    settings.url = config.get_string("obs.url", defaults.url);
    settings.password = config.get_string("obs.password", defaults.password);
    settings.send_previews = config.get_bool("obs.send_previews", defaults.send_previews);
    // Clamping happens in 64 bits, before the cast, so a huge number cannot wrap into the range: 0
    // becomes 1 and 9 becomes 4.
    settings.lines = static_cast<int>(
        std::clamp<std::int64_t>(config.get_int("obs.lines", defaults.lines), kMinLines, kMaxLines));
    settings.clear_after = config.get_double("obs.clear_after", defaults.clear_after);
    settings.follow_stream = config.get_bool("obs.follow_stream", defaults.follow_stream);
    return settings;
}

}  // namespace qm::obs
