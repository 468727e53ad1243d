/*
 * Builds the body descriptions that the route tables attach to their routes. Each function returns
 * a fresh BodySchema by value: a name and a list of fields with key, JSON type and description,
 * then optionally a flag for whether the field must be present and a further schema for its
 * content.
 */
#include "backend/api_docs.h"

#include "vocabulary/vocabulary_settings.h"

namespace qm::api_docs {

using net::BodySchema;
using net::JsonType;

BodySchema config_update() {
    // Most settings are written as they come; the sections described here are checked first.
    return {"ConfigUpdate",
            {{"settings", JsonType::object,
              "Settings to write: sections holding objects, or dot-path keys holding values", true,
              Json{{"properties", Json{{"vocabulary", vocabulary::settings_schema()}}}}}}};
}

BodySchema save_file_request() {
    // "path" and "text" carry no false flag, so a request for "srt" must still send "text",
    // although captions are written in its place.
    return {"SaveFileRequest",
            {{"path", JsonType::string, "The file to write"},
             {"text", JsonType::string, "The whole content of the file"},
             {"format", JsonType::string,
              "\"text\" (the default) writes `text`; \"srt\" or \"vtt\" write the last "
              "recording's captions instead",
              false},
             {"lang", JsonType::string,
              "With \"srt\" or \"vtt\": the captions in this translation language (one of "
              "translation.targets) instead of the original ones",
              false}}};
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
    // Starts from a copy of the login fields, so a field added to login is asked for here too;
    // only the name differs.
    BodySchema schema = login_request();
    schema.name = "RegisterRequest";
    return schema;
}

}  // namespace qm::api_docs
