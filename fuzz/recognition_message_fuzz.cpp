// Any text frame from the recogniser, handled as the conversation does: parse, then the
// managed and the Deepgram handler. A message either throws std::exception (the
// conversation ends with "WebSocket error: ...") or delivers at most one result whose text
// is trimmed and non-empty. Nothing else may escape, crash or leak.
#include "recognition/recognition_message_handler.h"
#include "core/json_limits.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <string>

namespace {

int delivered = 0;

void check(const qm::TranscriptionResult& result) {
    ++delivered;
    if (result.text.empty() || result.text != qm::trim(result.text)) __builtin_trap();
}

qm::EngineCallbacks callbacks() {
    qm::EngineCallbacks c;
    c.realtime = check;
    c.final = check;
    c.error = [](const std::string& text) {
        if (text.empty()) __builtin_trap();
    };
    c.credits_low = [](std::int64_t) {};
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QUILLMERE_LOG_LEVEL", "off", 1);  // records are built but not written
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    static const qm::RecognitionMessageHandler managed(true, callbacks(), [] { return "Ann"; });
    static const qm::RecognitionMessageHandler byok(false, callbacks(), [] { return "Ann"; });
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (qm::json_nesting_exceeds(text, qm::kMaxJsonNesting)) return 0;  // refused before parsing
    nlohmann::ordered_json message;
    try {
        message = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return 0;  // ignored as a non-JSON message
    }
    for (const auto* handler : {&managed, &byok}) {
        delivered = 0;
        try {
            handler->handle(message);
        } catch (const std::exception&) {
        }
        if (delivered > 1) __builtin_trap();
    }
    return 0;
}
