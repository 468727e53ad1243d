/*
 * Builds an ObsSettings from the obs section of the configuration, with the struct's own defaults
 * standing in for what is absent or refused. read_obs_settings turns away a section that is not an
 * object with a single warning, then reads each key through checked(), and clamps the two numbers
 * last.
 */
#include "obs/obs_settings.h"

#include "settings/config.h"
#include "settings/settings_catalogue.h"

#include <algorithm>

namespace qm::obs {

namespace {

// A present value the catalogue refuses (a hand-edited file) is ignored with one warning.
template <class T>
T checked(const Config& config, const char* key, T fallback, std::vector<std::string>* warnings) {
    const Config::Value value = config.get(key);
    // A null alone does not tell an absent key from a stored null, hence the second read. A
    // missing key gives the fallback without a warning; a stored null goes on to the catalogue.
    if (value.is_null() && !config.get(key, true).is_null()) return fallback;  // missing
    if (const auto fault = settings_catalogue::fault(key, value)) {
        if (warnings) warnings->push_back("Warning: Invalid setting ignored, its default applies: " + *fault);
        return fallback;
    }
    return value.get<T>();
}

}  // namespace

ObsSettings read_obs_settings(const Config& config, std::vector<std::string>* warnings) {
    const ObsSettings defaults;
    ObsSettings settings;
    const Config::Value section = config.get("obs");
    if (!section.is_null() && !section.is_object()) {
        if (warnings)
            warnings->push_back("Warning: Invalid setting ignored, its default applies: obs must be an object of settings");
        return settings;
    }
    settings.captions = checked(config, "obs.captions", defaults.captions, warnings);
    settings.url = checked(config, "obs.url", defaults.url, warnings);
    settings.password = checked(config, "obs.password", defaults.password, warnings);
    settings.send_previews = checked(config, "obs.send_previews", defaults.send_previews, warnings);
    // Clamped as a double before the cast, so a huge number cannot overflow the int; 3.7 would
    // become 3.
    settings.lines = static_cast<int>(std::clamp<double>(checked(config, "obs.lines", double(defaults.lines), warnings),
                                                         kMinLines, kMaxLines));
    settings.clear_after = std::clamp(checked(config, "obs.clear_after", defaults.clear_after, warnings), 0.0,
                                      kMaxClearAfter);
    settings.follow_stream = checked(config, "obs.follow_stream", defaults.follow_stream, warnings);
    return settings;
}

}  // namespace qm::obs
