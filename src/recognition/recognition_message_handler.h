#pragma once

#include "core/transcription_engine.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace qm {

// The four engine callback slots, copied into each conversation when it starts.
struct EngineCallbacks {
    TranscriptionEngine::ResultCallback realtime;
    TranscriptionEngine::ResultCallback final;
    TranscriptionEngine::ErrorCallback error;
    TranscriptionEngine::CreditsLowCallback credits_low;
};

// Turns one parsed service message into results, callbacks and log records. No socket:
// the conversation hands it every message that parsed as JSON, in order of arrival.
class RecognitionMessageHandler {
public:
    using UserName = std::function<std::string()>;

    RecognitionMessageHandler(bool managed, EngineCallbacks callbacks, UserName user_name);

    // Dispatches by mode. Throws std::runtime_error for a value that is not an object or a
    // member of the wrong type; the conversation ends on it.
    void handle(const nlohmann::ordered_json& message) const;

    void _handle_managed_message(const nlohmann::ordered_json& message) const;
    void _handle_byok_message(const nlohmann::ordered_json& message) const;

    const EngineCallbacks& callbacks() const { return callbacks_; }

private:
    void deliver(const std::string& text, bool is_final) const;

    bool managed_;
    EngineCallbacks callbacks_;
    UserName user_name_;
};

}  // namespace qm
