#pragma once

#include "core/display_settings.h"

#include <mutex>

namespace qm {

// The display settings of a running server. The settings update replaces them on a worker
// thread while the display loop (and the control API loop, for the mounted page) reads
// them, so every access holds one lock and the settings are replaced whole.
class DisplaySettingsStore {
public:
    explicit DisplaySettingsStore(DisplaySettings initial = {}) : settings_(std::move(initial)) {}

    DisplaySettings snapshot() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    template <class T>
    T get(T DisplaySettings::*member) const {
        std::lock_guard lock(mutex_);
        return settings_.*member;
    }

    void replace(DisplaySettings settings) {
        std::lock_guard lock(mutex_);
        std::swap(settings_, settings);  // the old values are freed outside the lock
    }

private:
    mutable std::mutex mutex_;
    DisplaySettings settings_;
};

}  // namespace qm
