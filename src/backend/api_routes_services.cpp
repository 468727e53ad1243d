/*
 * Adds the routes for devices and the engine, for updates and for the managed account. The
 * handlers take what they need from the parsed body, make one call on the controller or the
 * account proxy and wrap the result as JSON. Account calls also get the controller's cancel flag,
 * which its shutdown sets so that they do not hold it up. The response schemas are written by hand
 * beside the handlers and have to follow what those calls return. The controller is held by bare
 * pointer and must outlive the application.
 */
#include "backend/api_docs.h"
#include "backend/api_routes.h"
#include "outbound/account_proxy.h"
#include "backend/app_controller.h"
#include "net/application.h"
#include "net/response.h"

namespace qm {

using net::Json;
using net::Request;
using net::Response;
using net::Route;
using net::RunsOn;
namespace docs = api_docs;

namespace {

// Keeps the proxy's status as well as its body, so an answer with status 401 leaves as a 401 here
// too.
Response account_answer(const account_proxy::Answer& answer) {
    return net::json_response(answer.body, answer.status);
}

// Schema of an object whose `devices` array holds items like `entry`; it must match the key the
// two device handlers write.
Json device_list(Json entry) {
    return docs::object({{"devices", Json{{"type", "array"}, {"items", std::move(entry)}}}});
}

// The account server's refusals pass through with their own status; a failure to reach it,
// or an answer that cannot be passed on, is 502.
Json account_answers(Json success) {
    Json responses = docs::ok(std::move(success));
    responses = docs::with_error(std::move(responses), 502,
                                 "The account server failed, could not be reached or redirected");
    // In OpenAPI "default" stands for a status without an entry of its own, which is needed
    // because a refusal comes with whatever status the account server chose.
    return docs::with_error(std::move(responses), "default",
                            "The account server's refusal: its status, its body as the detail");
}

// Any JSON value: the account server's own.
Json any_json(const char* description) { return Json{{"description", description}}; }

}  // namespace

void add_engine_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{
        .method = "GET",
        .path = "/api/audio-devices",
        .name = "get_audio_devices",
        .handler =
            [c](const Request&) {
                return net::json_response(Json{{"devices", c->get_audio_devices()}});
            },
        .summary = "Audio input devices",
        .responses = docs::ok(device_list(
            docs::object({{"index", docs::type("integer")}, {"name", docs::type("string")}}))),
    });
    // Entries are told apart by a string id, where audio inputs have an integer index, so a client
    // cannot treat the two lists alike.
    app.add(Route{
        .method = "GET",
        .path = "/api/compute-devices",
        .name = "get_compute_devices",
        .handler =
            [c](const Request&) {
                return net::json_response(Json{{"devices", c->get_compute_devices()}});
            },
        .summary = "Compute devices",
        .responses = docs::ok(device_list(
            docs::object({{"id", docs::type("string")}, {"name", docs::type("string")}}))),
    });
    // Runs on a worker because a rebuild blocks; on the API loop it would hold up other requests
    // and the control channel until it ended.
    app.add(Route{
        .method = "POST",
        .path = "/api/reload-engine",
        .name = "reload_engine",
        .runs_on = RunsOn::worker,
        .handler =
            [c](const Request&) {
                const ActionOutcome outcome = c->reload_engine();
                // A failed reload comes back as an outcome, so it has to be turned into a 500
                // here; its message becomes the detail.
                if (!outcome.success) return net::detail_response(500, outcome.message);
                return net::json_response(Json{{"status", "ok"}, {"message", outcome.message}});
            },
        .summary = "Rebuild the recognition engine",
        .responses = docs::with_error(docs::ok(docs::object({{"status", docs::type("string")},
                                                             {"message", docs::type("string")}})),
                                      500, "Reload failed"),
    });
}

void add_update_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    // The controller's JSON goes out unchanged. The handler sets no failure status of its own, so
    // a client has to look at the `error` field in the body.
    app.add(Route{
        .method = "GET",
        .path = "/api/check-update",
        .name = "check_update",
        .handler = [c](const Request&) { return net::json_response(c->check_for_updates()); },
        .summary = "Look for a newer release",
        .responses = docs::ok(docs::object({{"available", docs::type("boolean")},
                                            {"version", docs::type("string")},
                                            {"download_url", docs::type("string")},
                                            {"release_notes", docs::type("string")},
                                            {"skipped", docs::type("boolean")},
                                            {"current_version", docs::type("string")},
                                            {"error", docs::type("string")}})),
    });
    app.add(Route{
        .method = "POST",
        .path = "/api/skip-version",
        .name = "skip_version",
        .body = docs::skip_version_request(),
        .handler =
            [c](const Request& r) {
                // at() throws when the field is absent, so the handler counts on the body declared
                // above. The version is passed on as it came, without comparing it to a known
                // release.
                c->skip_version(r.json.at("version").get<std::string>());
                return net::json_response(Json{{"status", "ok"}});
            },
        .summary = "Stop offering a release",
        .responses = docs::ok(docs::object({{"status", docs::type("string")}})),
    });
}

void add_account_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{
        .method = "POST",
        .path = "/api/login",
        .name = "login",
        .body = docs::login_request(),
        .handler =
            [c](const Request& r) {
                // The proxy gets the config as well as the form's fields, which registration below
                // does without.
                return account_answer(
                    account_proxy::login(c->config(), r.json.at("email").get<std::string>(),
                                         r.json.at("password").get<std::string>(),
                                         r.json.at("server_url").get<std::string>(),
                                         c->outbound_cancel()));
            },
        .summary = "Log in to the managed service",
        .responses = account_answers(docs::object(
            {{"status", docs::type("string")},
             {"token", any_json("The token as the account server sent it; \"\" when none")}})),
    });
    app.add(Route{
        .method = "POST",
        .path = "/api/register",
        .name = "register",
        .body = docs::register_request(),
        .handler =
            [c](const Request& r) {
                return account_answer(account_proxy::register_account(
                    r.json.at("email").get<std::string>(), r.json.at("password").get<std::string>(),
                    r.json.at("server_url").get<std::string>(), c->outbound_cancel()));
            },
        .summary = "Register with the managed service",
        .responses = account_answers(docs::object(
            {{"status", docs::type("string")}, {"data", any_json("The account server's answer")}})),
    });
    app.add(Route{
        .method = "GET",
        .path = "/api/balance",
        .name = "get_balance",
        .handler =
            [c](const Request&) {
                // The request carries no fields, so what the call needs comes from the config. The
                // 400 documented below has to be the proxy's own status, since nothing is checked
                // here.
                return account_answer(account_proxy::get_balance(c->config(), c->outbound_cancel()));
            },
        .summary = "Managed-service credit balance",
        .responses = docs::with_error(
            account_answers(any_json("The account server's answer, whatever JSON it is")), 400,
            "Not logged in"),
    });
}

}  // namespace qm
