/*
 * Reads one JSON message from the speech service, acts on it and reports back what it means for
 * the connection. The managed flag picks one of two message dialects, each with its own branches
 * on the type member. Helpers at the top settle what a missing, null or wrongly typed member does:
 * some fall back, some throw. Text from either dialect ends in deliver, which calls one callback.
 * Nothing is kept between messages, so what the connection must act on travels in the returned
 * outcome or in an exception.
 */
#include "recognition/recognition_message_handler.h"

#include "recognition/engine_log.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qm {
namespace {

using json = nlohmann::ordered_json;

// Needed because find on a JSON array, string or number just returns end: without this check such
// a value would pass for an object with no members.
void require_object(const json& value, const char* what) {
    if (!value.is_object()) {
        throw std::runtime_error(std::string(what) + " is not a JSON object (got " +
                                 value.type_name() + ")");
    }
}

// Missing and null both give the fallback; any other non-string throws, so a number is never
// turned into text here, unlike in text_of.
std::string string_member(const json& message, const char* key, const std::string& fallback) {
    const auto it = message.find(key);
    if (it == message.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    throw std::runtime_error(std::string("member '") + key + "' is not a string");
}

// Python-style truth of a JSON value.
bool truth(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

bool flag_member(const json& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && truth(*it);
}

// A number member as a whole number, any fraction dropped.
std::int64_t whole_member(const json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        // Truncation goes toward zero: 12.9 gives 12 and -12.9 gives -12.
        const double value = std::trunc(it->get<double>());
        // The bound lies just under the int64 maximum of about 9.22e18; casting a double outside
        // the range of the target type is undefined behaviour.
        if (!std::isfinite(value) || std::abs(value) > 9.0e18) {
            throw std::runtime_error(std::string("member '") + key + "' is out of range");
        }
        return static_cast<std::int64_t>(value);
    }
    throw std::runtime_error(std::string("member '") + key + "' is not a number");
}

// A number member in seconds, when present and usable; anything else counts as absent.
std::optional<double> seconds_member(const json& message, const char* key) {
    const auto it = message.find(key);
    // A time of the wrong type, such as the string "1.5", is dropped without throwing, so the text
    // of the result can still be delivered.
    if (it == message.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

ResultTimes times_of(const json& message) {
    return ResultTimes{seconds_member(message, "start"), seconds_member(message, "duration")};
}

// A member shown in a record: strings as they are, anything else as JSON.
std::string text_of(const json& message, const char* key, const std::string& fallback) {
    const auto it = message.find(key);
    if (it == message.end() || it->is_null()) return fallback;
    // A numeric code 402 comes out as 402, while dumping a string would wrap it in quotes.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

RecognitionMessageHandler::RecognitionMessageHandler(bool managed, EngineCallbacks callbacks,
                                                     UserName user_name)
    : managed_(managed), callbacks_(std::move(callbacks)), user_name_(std::move(user_name)) {}

RecognitionMessageHandler RecognitionMessageHandler::placed_by(Placer placer) const {
    RecognitionMessageHandler copy = *this;
    copy.placer_ = std::move(placer);
    return copy;
}

MessageOutcome RecognitionMessageHandler::handle(const json& message) const {
    return managed_ ? _handle_managed_message(message) : _handle_byok_message(message);
}

MessageOutcome RecognitionMessageHandler::_handle_managed_message(const json& message) const {
    require_object(message, "message");
    const std::string type = text_of(message, "type", "");
    const auto log = engine_log();
    MessageOutcome outcome;
    if (type == "transcript") {
        outcome.result = true;
        const bool is_final = flag_member(message, "is_final");
        outcome.final_result = is_final;
        outcome.times = times_of(message);
        deliver(string_member(message, "text", ""), is_final, outcome.times);
    } else if (type == "credits_low") {
        const std::int64_t seconds = whole_member(message, "seconds_remaining");
        log->warn("Credits low -- {} seconds remaining", seconds);
        if (callbacks_.credits_low) callbacks_.credits_low(seconds);
    } else if (type == "error") {
        const std::string code = text_of(message, "code", "");
        const std::string text = text_of(message, "message", "Unknown error");
        log->error("Proxy error [{}]: {}", code, text);
        const std::string shown = code.empty() ? text : "[" + code + "] " + text;
        if (callbacks_.error) callbacks_.error(shown);
        // Other errors are only logged and passed to the callback; ends stays empty, so nothing
        // here asks the connection to close.
        if (says_credits_exhausted(code, text)) {
            outcome.ends = ConnectionLoss{ConnectionLoss::Cause::credits_exhausted, std::nullopt, shown};
        }
    } else if (type == "session_end") {
        const std::int64_t used = whole_member(message, "seconds_used");
        log->info("Session ended -- {} seconds used", used);
        outcome.ends = ConnectionLoss{ConnectionLoss::Cause::session_ended, std::nullopt,
                                      "Transcription session ended by the service"};
    } else if (type == "ready") {
        log->debug("Received ready message (already connected)");
    } else {
        // An unknown type gives an empty outcome rather than an exception, so a new kind of
        // message does not end the conversation.
        log->debug("Unhandled managed message type: {}", type);
    }
    return outcome;
}

MessageOutcome RecognitionMessageHandler::_handle_byok_message(const json& message) const {
    require_object(message, "message");
    const std::string type = text_of(message, "type", "");
    const auto log = engine_log();
    MessageOutcome outcome;
    if (type == "Results") {
        static const json empty_object = json::object();
        const auto channel_it = message.find("channel");
        const json& channel = channel_it == message.end() ? empty_object : *channel_it;
        // A missing channel passes as an empty object, but a null one throws.
        require_object(channel, "member 'channel'");
        outcome.result = true;
        const bool is_final = flag_member(message, "is_final");
        outcome.final_result = is_final;
        outcome.times = times_of(message);
        const auto alternatives = channel.find("alternatives");
        // Without alternatives there is no text to deliver, yet the outcome already carries the
        // result, its final flag and its times.
        if (alternatives == channel.end() || alternatives->is_null()) return outcome;
        if (!alternatives->is_array()) throw std::runtime_error("member 'alternatives' is not an array");
        if (alternatives->empty()) return outcome;
        // Only the first alternative is used. Calling front on an empty array is undefined, hence
        // the check above.
        const json& first = alternatives->front();
        require_object(first, "first alternative");
        deliver(string_member(first, "transcript", ""), is_final, outcome.times);
    } else if (type == "Metadata") {
        log->debug("Deepgram metadata: {}", message.dump());
    } else if (type == "UtteranceEnd") {
        log->debug("Deepgram utterance end");
    } else if (type == "Error") {
        // The service names the fault in one of these, depending on where it arose.
        std::string text;
        // The first non-empty text wins: with an empty description and a message of "bad input",
        // the loop stops at "bad input".
        for (const char* key : {"description", "message", "err_msg"}) {
            text = text_of(message, key, "");
            if (!text.empty()) break;
        }
        if (text.empty()) text = "Unknown error";
        log->warn("Deepgram error: {}", text);
        // Unlike a managed error, this calls no callback and leaves ends empty; reporting it is
        // left to the caller.
        outcome.service_error = text;
    } else {
        log->debug("Unhandled Deepgram message type: {}", type);
    }
    return outcome;
}

void RecognitionMessageHandler::deliver(const std::string& text, bool is_final,
                                        const ResultTimes& times) const {
    if (trim(text).empty()) return;
    auto result = TranscriptionResult::make(text, is_final, user_name_ ? user_name_() : "");
    // The placer may change the result through the reference, so it has to run before the callback
    // sees it.
    if (placer_) placer_(times, is_final, result);
    const auto& callback = is_final ? callbacks_.final : callbacks_.realtime;
    if (callback) callback(result);
}

}  // namespace qm
