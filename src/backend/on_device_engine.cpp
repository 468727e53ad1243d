/*
 * Gives the realtime engine loader a factory that builds a new shared on-device engine from the
 * parameters of each call.
 */
#include "backend/on_device_engine.h"

#include "on_device/realtime_transcription_engine.h"
#include "recognition/realtime_engine_loader.h"

namespace qm {

void register_on_device_engine() {
    register_realtime_engine([](const RealtimeEngineParams& params) -> std::shared_ptr<TranscriptionEngine> {
        return std::make_shared<on_device::RealtimeTranscriptionEngine>(params);
    });
}

}  // namespace qm
