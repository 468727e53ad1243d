#pragma once

#include "net/body_schema.h"

#include <initializer_list>
#include <string>
#include <utility>

// Request bodies of the control API and the pieces of its description. The body schemas
// serve both the checks before a handler runs and /openapi.json.
namespace qm::api_docs {

using Json = nlohmann::ordered_json;

net::BodySchema config_update();
net::BodySchema save_file_request();
net::BodySchema skip_version_request();
net::BodySchema login_request();
net::BodySchema register_request();

// {"type": "object", "properties": {...}} with the members in order.
Json object(std::initializer_list<std::pair<const char*, Json>> members);
Json type(const char* json_type);
Json nullable(const char* json_type);
// A "responses" object whose 200 answer has the schema.
Json ok(Json schema);
// Adds an answer {"detail": text} with the status.
Json with_error(Json responses, int status, const char* description);

}  // namespace qm::api_docs
