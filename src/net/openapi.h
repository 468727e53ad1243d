#pragma once

#include "net/application.h"

namespace qm::net {

// The OpenAPI 3 description of an application, built from its route table: every HTTP
// route with its method, operation name, body schema (under components/schemas) and
// answers; a route with a body also documents the 422 answer. Mounted applications and
// WebSocket routes are listed under the extension "x-websocket" / "x-mounts".
Json build_openapi(const Application& app);

}  // namespace qm::net
