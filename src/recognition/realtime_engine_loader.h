#pragma once

#include "core/realtime_engine_params.h"
#include "core/transcription_engine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

using RealtimeEngineFactory =
    std::function<std::shared_ptr<TranscriptionEngine>(const RealtimeEngineParams&)>;

// The optional on-device engine: the launcher (or a test) registers its factory. A
// successful lookup is remembered for the life of the process; a failed one is tried again
// at the next need.
std::optional<RealtimeEngineFactory> lookup_realtime_engine();
void register_realtime_engine(RealtimeEngineFactory factory);

}  // namespace qm
