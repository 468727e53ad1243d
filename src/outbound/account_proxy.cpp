#include "outbound/account_proxy.h"

#include "outbound/http_client.h"

#include <chrono>
#include <string>
#include <exception>
#include <stdexcept>

namespace qm::account_proxy {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kTimeout{10};
// A token, a balance, or a refusal's text: more is no answer of the account server.
constexpr std::size_t kMaxAnswer = 64 * 1024;

Answer detail(unsigned status, std::string text) { return {status, Json{{"detail", std::move(text)}}}; }

// The base URL is used as given: a trailing "/" yields a double slash, as the proxy expects
// whatever the user typed.
HttpRequest proxy_request(const std::string& method, const std::string& base_url, const std::string& path,
                          const std::atomic<bool>* cancel) {
    HttpRequest request;
    request.cancel = cancel;
    request.method = method;
    request.url = base_url + path;
    request.connect_timeout = kTimeout;
    request.read_timeout = kTimeout;
    request.max_body = kMaxAnswer;
    return request;
}

// The password travels only in this body; it is never stored, printed or logged.
std::string credentials_body(const std::string& email, const std::string& password) {
    Json body;
    body["email"] = email;
    body["password"] = password;
    // Invalid UTF-8 becomes the replacement character here; the default error handler would throw.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool can_carry_body(long status) {
    return status >= 200 && status != 204 && status != 205 && status != 304;
}

// Sends the request. On success `out` holds the parsed body; otherwise the answer to give.
std::optional<Answer> exchange(const HttpRequest& request, std::initializer_list<long> accepted, Json& out) {
    const HttpResponse response = HttpClient::perform(request);
    // No usable answer came, for example after a timeout, so the client's error text is reported
    // as a bad gateway.
    if (!response.ok()) return detail(502, response.error);
    bool success = false;
    for (long status : accepted) success = success || response.status == status;
    if (!success) {
        // Passed through, a status that cannot carry a body would have to drop the detail.
        if (!can_carry_body(response.status))
            return detail(502, "Unexpected status " + std::to_string(response.status) +
                                   " from the server");
        // The server's body is not parsed here: even if it is JSON, it arrives as one string under
        // "detail".
        return detail(static_cast<unsigned>(response.status), response.body);
    }
    try {
        out = parse_json_body(response.body);
    } catch (const std::exception& e) {
        return detail(502, e.what());
    }
    return std::nullopt;
}

}  // namespace

Answer login(Config& config, const std::string& email, const std::string& password,
             const std::string& server_url, const std::atomic<bool>* cancel) {
    HttpRequest request = proxy_request("POST", server_url, "/api/auth/login", cancel);
    request.body = credentials_body(email, password);
    Json body;
    if (auto failure = exchange(request, {200}, body)) return *failure;
    // exchange accepts any valid JSON, and the lookup by key below would throw on an array,
    // outside the try block.
    if (!body.is_object()) return detail(502, "Invalid answer from the server: not a JSON object");

    // A missing token and a null one are treated alike.
    Json token = body.contains("token") && !body["token"].is_null() ? body["token"] : Json("");
    // Reached only after the server accepted the login, so a refused one leaves the saved settings
    // as they were.
    try {
        config.set("remote.auth_token", token);
        config.set("remote.server_url", server_url);
        config.set("remote.email", email);
    } catch (const std::exception& e) {
        return detail(500, std::string("Could not save the login: ") + e.what());
    }
    Json answer;
    answer["status"] = "ok";
    answer["token"] = token;
    return {200, answer};
}

Answer register_account(const std::string& email, const std::string& password,
                        const std::string& server_url, const std::atomic<bool>* cancel) {
    HttpRequest request = proxy_request("POST", server_url, "/api/auth/register", cancel);
    request.body = credentials_body(email, password);
    Json body;
    // Either success status is reported to the caller as 200.
    if (auto failure = exchange(request, {200, 201}, body)) return *failure;
    Json answer;
    answer["status"] = "ok";
    // Nested whole under "data", so the body may be any kind of JSON and needs no object check.
    answer["data"] = std::move(body);
    return {200, answer};
}

Answer get_balance(const Config& config, const std::atomic<bool>* cancel) {
    const std::string server_url = config.get_string("remote.server_url", "");
    const std::string token = config.get_string("remote.auth_token", "");
    // Both values are needed, so the server is not contacted when either is empty.
    if (server_url.empty() || token.empty()) return detail(400, "Not logged in to managed service");
    HttpRequest request = proxy_request("GET", server_url, "/api/billing/balance", cancel);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    Json body;
    if (auto failure = exchange(request, {200}, body)) return *failure;
    return {200, std::move(body)};
}

}  // namespace qm::account_proxy
