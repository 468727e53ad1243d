#pragma once

#include <string>

namespace qm {

// The managed proxy's streaming address for a configured base address: trailing "/" removed,
// "https://" -> "wss://", "http://" -> "ws://", "wss://" put in front of anything that is not
// already ws:// or wss:// (prefixes compared exactly), then "/ws/transcribe".
std::string managed_ws_url(const std::string& server_url);

// Deepgram's live streaming address under `base_url` (normalised like the managed one),
// with the query in its fixed order. Values are used as given, without percent-encoding.
std::string byok_ws_url(const std::string& base_url, const std::string& model,
                        const std::string& language);

// The managed handshake's first frame: {"type":"auth","token":...,"config":{...}}.
std::string managed_auth_message(const std::string& token, const std::string& model,
                                 const std::string& language);

// The address as it may appear in a log record: any user information is masked.
std::string redact_address(const std::string& url);

}  // namespace qm
