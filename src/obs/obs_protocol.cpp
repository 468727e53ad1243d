/*
 * Converts between obs-websocket's JSON messages and plain structs, without keeping state.
 * parse_message checks the envelope strictly, then decodes the body by op code; the readers are
 * lenient, so a body member that is missing or has the wrong type takes a default instead of
 * failing the message. The builders return text ready to send.
 */
#include "obs/obs_protocol.h"

#include "core/json_limits.h"

#include <charconv>

namespace qm::obs {
namespace {

std::string string_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, or an empty object, so that callers can look up members without testing for
// null.
Json object_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_object() ? *it : Json::object();
}

Hello read_hello(const Json& d) {
    Hello hello;
    hello.obs_websocket_version = string_member(d, "obsWebSocketVersion");
    const Json auth = object_member(d, "authentication");
    // Either member alone sets both fields, the absent one as an empty string, so on_hello still
    // takes the authentication path.
    if (auth.contains("challenge") || auth.contains("salt")) {
        hello.challenge = string_member(auth, "challenge");
        hello.salt = string_member(auth, "salt");
    }
    return hello;
}

RequestResponse read_response(const Json& d) {
    RequestResponse response;
    response.request_id = string_member(d, "requestId");
    response.request_type = string_member(d, "requestType");
    const Json status = object_member(d, "requestStatus");
    if (const auto it = status.find("result"); it != status.end() && it->is_boolean()) {
        response.result = it->get<bool>();
    }
    if (const auto it = status.find("code"); it != status.end() && it->is_number_integer()) {
        response.code = it->get<int>();
    }
    response.comment = string_member(status, "comment");
    response.data = object_member(d, "responseData");
    return response;
}

}  // namespace

std::optional<Message> parse_message(std::string_view text) {
    // Depth is checked on the raw text, before the parser builds nested values from it.
    if (json_nesting_exceeds(text, kMaxJsonNesting)) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which fails the
    // is_object() test below.
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto op_it = json.find("op");
    const auto d_it = json.find("d");
    if (op_it == json.end() || !op_it->is_number_integer() || d_it == json.end() ||
        !d_it->is_object()) {
        return std::nullopt;
    }
    Message message;
    message.op = op_it->get<int>();
    const Json& d = *d_it;
    // Only these three ops get a decoded body. Others, such as Identified, still return a message
    // with just the op.
    if (message.op == op::hello) message.hello = read_hello(d);
    if (message.op == op::request_response) message.response = read_response(d);
    if (message.op == op::event) message.event = Event{string_member(d, "eventType"), object_member(d, "eventData")};
    return message;
}

std::string identify_message(const std::optional<std::string>& authentication) {
    Json d{{"rpcVersion", kRpcVersion}};
    if (authentication) d["authentication"] = *authentication;
    d["eventSubscriptions"] = kEventSubscriptions;
    return Json{{"op", op::identify}, {"d", std::move(d)}}.dump();
}

std::string request_message(std::string_view type, std::string_view id, const Json& data) {
    // The replace handler turns invalid UTF-8 in the data into U+FFFD, where the default handler
    // would throw.
    return Json{{"op", op::request},
                {"d", {{"requestType", type}, {"requestId", id}, {"requestData", data}}}}
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool supports_v5(std::string_view version) {
    int major = 0;
    // Reads only the leading digits: "5.0.1" stops at the dot and gives 5, "4.9.1" gives 4 and is
    // refused. Text that starts with no digit, or a number too large for int, sets an error.
    const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
    return error == std::errc() && end != version.data() && major >= 5;
}

}  // namespace qm::obs
