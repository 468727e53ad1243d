#pragma once

#include "core/display_settings.h"

#include <mutex>

namespace qm {

// The display settings of a running server. The settings update writes them on a worker
// thread while the display loop (and the control API loop, for the mounted page) reads
// them, so every access holds one lock and each value is replaced whole. No consistency
// across values is promised: a page built during an update may mix old and new ones.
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

    template <class T, class V>
    void set(T DisplaySettings::*member, V&& value) {
        T replacement(std::forward<V>(value));  // built outside the lock
        std::lock_guard lock(mutex_);
        settings_.*member = std::move(replacement);
    }

private:
    mutable std::mutex mutex_;
    DisplaySettings settings_;
};

}  // namespace qm
