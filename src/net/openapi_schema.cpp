/*
 * Builds small JSON fragments that nest into one another: type() or nullable() describes a member,
 * object() groups members, and ok() and with_error() wrap a schema as an answer keyed by status.
 */
#include "net/openapi_schema.h"

#include <string>

namespace qm::net::openapi {

// Lists no member as required; a repeated name keeps the last schema given.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json properties = Json::object();
    for (const auto& [name, schema] : members) properties[name] = schema;
    return Json{{"type", "object"}, {"properties", properties}};
}

Json type(const char* json_type) { return Json{{"type", json_type}}; }

// nullable("string") gives {"type": ["string", "null"]}, the list form that OpenAPI 3.1 takes from
// JSON Schema.
Json nullable(const char* json_type) { return Json{{"type", Json::array({json_type, "null"})}}; }

Json ok(Json schema) {
    return Json{{"200", Json{{"description", "Successful Response"},
                             {"content", Json{{"application/json", Json{{"schema", schema}}}}}}}};
}

Json with_error(Json responses, int status, const char* description) {
    // Keys of a JSON object are strings, so 413 becomes "413".
    return with_error(std::move(responses), std::to_string(status), description);
}

Json with_error(Json responses, const std::string& key, const char* description) {
    // Replaces an answer already under this key; callers that want to keep theirs check first.
    responses[key] =
        Json{{"description", description},
             {"content",
              Json{{"application/json", Json{{"schema", object({{"detail", type("string")}})}}}}}};
    return responses;
}

}  // namespace qm::net::openapi
