#include "backend/api_docs.h"

namespace qm::api_docs {

using net::BodySchema;
using net::JsonType;

BodySchema config_update() {
    return {"ConfigUpdate",
            {{"settings", JsonType::object,
              "Settings to write: sections holding objects, or dot-path keys holding values"}}};
}

BodySchema save_file_request() {
    return {"SaveFileRequest",
            {{"path", JsonType::string, "The file to write"},
             {"text", JsonType::string, "The whole content of the file"}}};
}

BodySchema skip_version_request() {
    return {"SkipVersionRequest", {{"version", JsonType::string, "A release version to stop offering"}}};
}

BodySchema login_request() {
    return {"LoginRequest",
            {{"email", JsonType::string, ""},
             {"password", JsonType::string, ""},
             {"server_url", JsonType::string, ""}}};
}

BodySchema register_request() {
    BodySchema schema = login_request();
    schema.name = "RegisterRequest";
    return schema;
}

Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json properties = Json::object();
    for (const auto& [name, schema] : members) properties[name] = schema;
    return Json{{"type", "object"}, {"properties", properties}};
}

Json type(const char* json_type) { return Json{{"type", json_type}}; }

Json nullable(const char* json_type) { return Json{{"type", Json::array({json_type, "null"})}}; }

Json ok(Json schema) {
    return Json{{"200", Json{{"description", "Successful Response"},
                             {"content", Json{{"application/json", Json{{"schema", schema}}}}}}}};
}

Json with_error(Json responses, int status, const char* description) {
    responses[std::to_string(status)] =
        Json{{"description", description},
             {"content",
              Json{{"application/json", Json{{"schema", object({{"detail", type("string")}})}}}}}};
    return responses;
}

}  // namespace qm::api_docs
