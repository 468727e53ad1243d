#pragma once

#include "net/body_schema.h"
#include "net/openapi_schema.h"

// Request bodies of the control API. The body schemas serve both the checks before a
// handler runs and /openapi.json.
namespace qm::api_docs {

using Json = nlohmann::ordered_json;

net::BodySchema config_update();
net::BodySchema save_file_request();
net::BodySchema skip_version_request();
net::BodySchema login_request();
net::BodySchema register_request();

// The schema builders, for the route tables.
using net::openapi::nullable;
using net::openapi::object;
using net::openapi::ok;
using net::openapi::type;
using net::openapi::with_error;
using net::openapi::with_validation_or_refusal;

}  // namespace qm::api_docs
