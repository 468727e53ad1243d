#pragma once

#include "core/transcription_engine.h"
#include "recognition/connection_loss.h"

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

// The recogniser's own times of a result on its connection, in seconds, when it gives them.
struct ResultTimes {
    std::optional<double> start;
    std::optional<double> duration;
};

// What a message meant for the connection that carried it.
struct MessageOutcome {
    // A final result arrived (also one with no text): the audio it covers is transcribed.
    bool final_result = false;
    ResultTimes times;
    // The service said the session cannot go on (ended, or no credit left).
    std::optional<ConnectionLoss> ends;
    // A result message arrived (final or not, with or without text).
    bool result = false;
    // BYOK: the service sent an error message (its description); the stream goes on.
    std::optional<std::string> service_error;
};

// Turns one parsed service message into results, callbacks and log records. No socket:
// the conversation hands it every message that parsed as JSON, in order of arrival.
class RecognitionMessageHandler {
public:
    using UserName = std::function<std::string()>;
    // Places a result in the recording's audio before it is delivered (connection times in,
    // audio span and backfill mark out).
    using Placer = std::function<void(const ResultTimes&, bool is_final, TranscriptionResult&)>;

    RecognitionMessageHandler(bool managed, EngineCallbacks callbacks, UserName user_name);

    // A copy that places every result it delivers with `placer`.
    RecognitionMessageHandler placed_by(Placer placer) const;

    // Dispatches by mode. Throws std::runtime_error for a value that is not an object or a
    // member of the wrong type; the conversation ends on it.
    MessageOutcome handle(const nlohmann::ordered_json& message) const;

    MessageOutcome _handle_managed_message(const nlohmann::ordered_json& message) const;
    MessageOutcome _handle_byok_message(const nlohmann::ordered_json& message) const;

    const EngineCallbacks& callbacks() const { return callbacks_; }
    bool managed() const { return managed_; }

private:
    void deliver(const std::string& text, bool is_final, const ResultTimes& times) const;

    bool managed_;
    EngineCallbacks callbacks_;
    UserName user_name_;
    Placer placer_;
};

}  // namespace qm
