/*
 * Builds the JSON fragments that describe a route's answers in an OpenAPI document. Schema
 * builders nest inside answer builders; the latter take a "responses" object by value, set one
 * status key and return it, so calls chain outward from ok(). No state is kept between calls.
 */
#include "net/openapi_schema.h"

#include <string>

namespace qm::net::openapi {

Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json properties = Json::object();
    for (const auto& [name, schema] : members) properties[name] = schema;
    return Json{{"type", "object"}, {"properties", properties}};
}

Json type(const char* json_type) { return Json{{"type", json_type}}; }

// A list of types is the JSON Schema way to admit null, which OpenAPI accepts from 3.1 on.
Json nullable(const char* json_type) { return Json{{"type", Json::array({json_type, "null"})}}; }

Json ok(Json schema) {
    return Json{{"200", Json{{"description", "Successful Response"},
                             {"content", Json{{"application/json", Json{{"schema", schema}}}}}}}};
}

Json with_error(Json responses, int status, const char* description) {
    // The status becomes a string key (404 gives "404"), which selects the other overload rather
    // than this one again.
    return with_error(std::move(responses), std::to_string(status), description);
}

Json with_error(Json responses, const std::string& key, const char* description) {
    // An answer already under this key is replaced; a new key goes last, as ordered_json keeps
    // insertion order.
    responses[key] =
        Json{{"description", description},
             {"content",
              Json{{"application/json", Json{{"schema", object({{"detail", type("string")}})}}}}}};
    return responses;
}

Json validation_fault() {
    return Json{{"type", "object"},
                {"required", Json::array({"type", "loc", "msg"})},
                {"properties", Json{{"type", Json{{"type", "string"}}},
                                    {"loc", Json{{"type", "array"}}},
                                    {"msg", Json{{"type", "string"}}}}}};
}

Json with_validation_or_refusal(Json responses, const char* description) {
    const Json detail{{"oneOf", Json::array({Json{{"type", "array"}, {"items", validation_fault()}},
                                             Json{{"type", "string"}}})}};
    Json schema{{"type", "object"}, {"required", Json::array({"detail"})}, {"properties", Json{{"detail", detail}}}};
    // Replaces any 422 answer added earlier in the chain.
    responses["422"] = Json{{"description", description},
                            {"content", Json{{"application/json", Json{{"schema", std::move(schema)}}}}}};
    return responses;
}

}  // namespace qm::net::openapi
