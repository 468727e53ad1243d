#pragma once

#include "net/body_schema.h"
#include "net/http_message.h"

#include <functional>
#include <optional>
#include <string>

namespace qm::net {

// Where a handler runs: on the serving loop, or on a worker of the server's pool while the
// loop goes on serving others (blocking actions). The answer is always written on the loop.
enum class RunsOn { loop, worker };

using Handler = std::function<Response(const Request&)>;

// One row of an application's route table. The same rows produce the API description.
struct Route {
    std::string method;  // GET, POST, PUT, DELETE, ...
    std::string path;    // "/api/status", "/fonts/{font_file}" ({name} matches one segment)
    std::string name;    // operation name, e.g. "get_status"
    RunsOn runs_on = RunsOn::loop;
    // When set, the body is checked before the handler runs (422 with the faults) and the
    // handler finds it parsed in Request::json.
    std::optional<BodySchema> body{};
    Handler handler{};
    // For the API description: a summary and the OpenAPI "responses" object (may be empty).
    std::string summary{};
    Json responses = Json::object();
    // OpenAPI parameters besides those of the path (query parameters).
    Json parameters = Json::array();
};

}  // namespace qm::net
