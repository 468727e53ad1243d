#pragma once

#include "core/transcription_engine.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The managed proxy's streaming address for a configured base address: trailing "/" removed,
// "https://" -> "wss://", "http://" -> "ws://", "wss://" put in front of anything that is not
// already ws:// or wss:// (prefixes compared exactly), then "/ws/transcribe".
std::string managed_ws_url(const std::string& server_url);

// Deepgram's live streaming address under `base_url` (normalised like the managed one),
// with the query in its fixed order, then `profanity_filter=true` when asked for, then one
// `keyterm` (nova-3 models) or `keywords` (other Deepgram models) per term; whisper models
// take no terms. Every value is percent-encoded.
std::string byok_ws_url(const std::string& base_url, const std::string& model,
                        const std::string& language, const RecognitionVocabulary& vocabulary = {});

// A query value with everything but the unreserved characters as %XX (a space as %20).
std::string percent_encode(std::string_view value);

// Whether the model takes terms at all, and whether it takes them on an open connection
// (a Configure message).
bool model_takes_terms(const std::string& model);
bool model_takes_keyterms(const std::string& model);

// {"type": "Configure", "keyterms": [...]}: the whole list, [] to clear it.
std::string configure_keyterms_message(const std::vector<std::string>& terms);

// The managed handshake's first frame: {"type":"auth","token":...,"config":{...}}.
std::string managed_auth_message(const std::string& token, const std::string& model,
                                 const std::string& language);

// The address as it may appear in a log record: any user information is masked.
std::string redact_address(const std::string& url);

}  // namespace qm
