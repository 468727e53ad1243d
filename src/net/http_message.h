#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Socket-free request and response values. Handlers map a Request to a Response and never
// see a connection, so every endpoint can be tested without a port.
namespace qm::net {

using Json = nlohmann::ordered_json;

// Header names compare without regard to case.
struct HeaderList {
    std::vector<std::pair<std::string, std::string>> items;

    // The first value of the header, or nullopt.
    std::optional<std::string> get(std::string_view name) const;
    // Every value of the header, in the order received.
    std::vector<std::string> all(std::string_view name) const;
    void set(std::string name, std::string value);  // replaces every earlier value
    void add(std::string name, std::string value);  // keeps earlier values (Vary, Set-Cookie)
};

struct Request {
    std::string method;       // upper case: GET, POST, ...
    std::string target;       // as received: path and query
    std::string path;         // the path inside the application that handles it
    std::string query;        // after '?', without it
    HeaderList headers;
    std::string body;
    std::map<std::string, std::string> params;  // path parameters of the matched route
    std::string root_path;    // the mount prefix this request came through ("" at the root)
    Json json;                // the validated body, when the route declares one

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

struct Response {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
    // Close the connection after this answer (a body that was not read whole, for example).
    bool close = false;
};

}  // namespace qm::net

namespace qm::net {
// %XX sequences decoded (a malformed one is kept as it is); '+' is left alone in paths.
std::string percent_decode(std::string_view text);
// Sets the target and the path and query taken from it.
void set_target(Request& request, std::string target);
}  // namespace qm::net
