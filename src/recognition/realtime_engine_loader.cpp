/*
 * Keeps the registered factory and the remembered lookup behind one mutex; registering clears the
 * memory, so the next lookup sees the new factory, or nothing if an empty one was registered.
 */
#include "recognition/realtime_engine_loader.h"

#include <mutex>

namespace qm {
namespace {

std::mutex registry_mutex;
RealtimeEngineFactory registered;
std::optional<RealtimeEngineFactory> found;

}  // namespace

std::optional<RealtimeEngineFactory> lookup_realtime_engine() {
    std::lock_guard lock(registry_mutex);
    if (!found && registered) found = registered;
    return found;
}

void register_realtime_engine(RealtimeEngineFactory factory) {
    std::lock_guard lock(registry_mutex);
    registered = std::move(factory);
    found.reset();
}

}  // namespace qm
