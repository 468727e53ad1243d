#pragma once

#include "net/http_message.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::net {

enum class JsonType { string, object, integer, number, boolean, array };

// The shape of a JSON request body: an object whose listed members are of the given types
// and present unless marked optional; other members are ignored. One description serves both
// the check before a handler runs and the API description.
struct BodySchema {
    struct Member {
        std::string name;
        JsonType type;
        std::string description;
        bool required = true;
        // Further JSON Schema keywords for the API description (the members of an object).
        Json documentation = nullptr;
    };
    std::string name;  // e.g. "SaveFileRequest"
    std::vector<Member> members;

    // The faults of a request body, in the form {"type", "loc", "msg"[, "input"]}; an empty
    // list when the body fits. On success `parsed` holds the body. A body must be sent with
    // Content-Type application/json.
    Json validate(const Request& request, Json& parsed) const;
    // The same check on an already parsed value.
    Json validate_value(const Json& value) const;

    // {"type": "object", "title", "required", "properties"} for the API description.
    Json to_openapi() const;
};

const char* json_type_name(JsonType type);  // the JSON Schema name: "string", "object", ...

// Whether a Content-Type value names JSON (application/json, any parameters).
bool is_json_content_type(const std::optional<std::string>& content_type);

}  // namespace qm::net
