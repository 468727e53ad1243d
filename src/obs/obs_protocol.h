#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm::obs {

// The parts of obs-websocket's protocol (v5, JSON over the subprotocol obswebsocket.json)
// that the caption sink speaks: building what it sends, reading what it gets.

using Json = nlohmann::ordered_json;

inline constexpr const char* kSubprotocol = "obswebsocket.json";
inline constexpr int kRpcVersion = 1;
// General (1) and Outputs (64): StreamStateChanged and ExitStarted, nothing chattier.
inline constexpr int kEventSubscriptions = 1 | 64;

namespace op {
inline constexpr int hello = 0;
inline constexpr int identify = 1;
inline constexpr int identified = 2;
inline constexpr int event = 5;
inline constexpr int request = 6;
inline constexpr int request_response = 7;
}  // namespace op

namespace close_code {
inline constexpr int decode_error = 4002;
inline constexpr int not_identified = 4007;
inline constexpr int authentication_failed = 4009;
inline constexpr int unsupported_rpc_version = 4010;
inline constexpr int session_invalidated = 4011;
}  // namespace close_code

namespace status {
inline constexpr int success = 100;
inline constexpr int unknown_request_type = 204;
inline constexpr int output_not_running = 501;
}  // namespace status

struct Hello {
    std::string obs_websocket_version;
    std::optional<std::string> challenge;  // with salt, present when a password is set
    std::optional<std::string> salt;
};

struct RequestResponse {
    std::string request_id;
    std::string request_type;
    bool result = false;
    int code = 0;
    std::string comment;
    Json data = Json::object();  // responseData
};

struct Event {
    std::string type;
    Json data = Json::object();
};

// One received message: its op code and, for the ops the sink reads, the decoded body.
struct Message {
    int op = -1;
    std::optional<Hello> hello;
    std::optional<RequestResponse> response;
    std::optional<Event> event;
};

// nullopt for text that is not a JSON object with a numeric `op` and an object `d` (or
// nested too deep to read safely).
std::optional<Message> parse_message(std::string_view text);

// Identify, with `authentication` only when given.
std::string identify_message(const std::optional<std::string>& authentication);
std::string request_message(std::string_view type, std::string_view id, const Json& data);

// True for "5.0.0" and later; false for older versions and text that is not a version.
bool supports_v5(std::string_view obs_websocket_version);

}  // namespace qm::obs
