/*
 * Builds the OpenAPI document of an application from its route table. One pass over the routes
 * fills the paths and, alongside, the schemas their bodies refer to; the document is then
 * assembled around both. WebSocket routes and mounts are listed under extension keys, and the
 * routes inside a mounted application are not described.
 */
#include "net/openapi.h"

#include "core/text.h"
#include "net/openapi_schema.h"

#include <algorithm>
#include <cctype>

namespace qm::net {

namespace {

// Takes the names between braces in order of appearance: "/a/{x}/b/{y}" yields "x" and "y", each a
// required string. An opening brace with no closing one ends the scan.
Json path_parameters(const std::string& path) {
    Json parameters = Json::array();
    std::size_t at = 0;
    while ((at = path.find('{', at)) != std::string::npos) {
        auto end = path.find('}', at);
        if (end == std::string::npos) break;
        parameters.push_back(Json{{"name", path.substr(at + 1, end - at - 1)},
                                  {"in", "path"},
                                  {"required", true},
                                  {"schema", Json{{"type", "string"}}}});
        at = end + 1;
    }
    return parameters;
}

Json validation_error_answer() {
    return Json{{"description", "Validation Error"},
                {"content",
                 Json{{"application/json",
                       Json{{"schema", Json{{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
}

}  // namespace

Json build_openapi(const Application& app) {
    Json paths = Json::object();
    Json schemas = Json::object();
    for (const auto& route : app.router().routes()) {
        Json operation{{"operationId", route->name}};
        if (!route->summary.empty()) operation["summary"] = route->summary;
        Json parameters = path_parameters(route->path);
        for (const auto& parameter : route->parameters) parameters.push_back(parameter);
        if (!parameters.empty()) operation["parameters"] = parameters;
        if (route->body) {
            // Schemas are keyed by name, so routes sharing a body name share one entry, and the
            // last one visited supplies it.
            schemas[route->body->name] = route->body->to_openapi();
            operation["requestBody"] = Json{
                {"required", true},
                {"content", Json{{"application/json",
                                  Json{{"schema", Json{{"$ref", "#/components/schemas/" +
                                                                    route->body->name}}}}}}}};
        }
        Json responses = route->responses.empty()
                             ? Json{{"200", Json{{"description", "Successful Response"}}}}
                             : route->responses;
        // A route with a body can be refused before its handler runs, so 422 and 413 are added
        // unless the route already describes them.
        if (route->body && !responses.contains("422")) responses["422"] = validation_error_answer();
        if (route->body && !responses.contains("413"))
            responses = openapi::with_error(std::move(responses), 413, "Request body too large");
        // Common answers only fill gaps; a route's own description of a status wins.
        for (const auto& [status, answer] : app.common_responses().items())
            if (!responses.contains(status)) responses[status] = answer;
        operation["responses"] = responses;
        // Methods on the same path become sibling keys, so GET and POST on "/a" end up as "get"
        // and "post" under one entry. OpenAPI requires the lower-case form.
        paths[route->path][ascii_lower(route->method)] = operation;
    }
    Json websockets = Json::array();
    for (const auto& ws : app.router().websocket_routes())
        websockets.push_back(Json{{"path", ws->path}, {"operationId", ws->name}});
    Json mounts = Json::array();
    for (const auto& mount : app.mounts()) mounts.push_back(mount.prefix);

    // Added after the loop, so this definition replaces a body schema of the same name. It is
    // present even when no route refers to it.
    schemas["HTTPValidationError"] = Json{
        {"type", "object"},
        {"title", "HTTPValidationError"},
        {"properties",
         Json{{"detail", Json{{"type", "array"}, {"items", openapi::validation_fault()}}}}}};
    Json document{{"openapi", "3.1.0"},
                  {"info", Json{{"title", app.title()}, {"version", app.version()}}},
                  {"paths", paths},
                  {"components", Json{{"schemas", schemas}}}};
    // OpenAPI reserves the "x-" prefix for extensions; both keys are left out when there is
    // nothing to list.
    if (!websockets.empty()) document["x-websocket"] = websockets;
    if (!mounts.empty()) document["x-mounts"] = mounts;
    return document;
}

}  // namespace qm::net
