#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

// Builders of the OpenAPI schema pieces that document a route's answers.
namespace qm::net::openapi {

using Json = nlohmann::ordered_json;

// {"type": "object", "properties": {...}} with the members in order.
Json object(std::initializer_list<std::pair<const char*, Json>> members);
Json type(const char* json_type);
Json nullable(const char* json_type);
// A "responses" object whose 200 answer has the schema.
Json ok(Json schema);
// Adds an answer {"detail": text} with the status.
Json with_error(Json responses, int status, const char* description);
// The same under any key of a "responses" object ("default": every status not listed).
Json with_error(Json responses, const std::string& key, const char* description);
// One fault of a body of the wrong shape: {"type", "loc", "msg"}.
Json validation_fault();
// A 422 answer whose `detail` is either form: the list of faults of a body of the wrong shape
// (refused before the handler) or the handler's own refusal text.
Json with_validation_or_refusal(Json responses, const char* description);

}  // namespace qm::net::openapi
