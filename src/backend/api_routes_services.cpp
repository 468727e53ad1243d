#include "backend/api_docs.h"
#include "backend/api_routes.h"
#include "backend/account_proxy.h"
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

Response account_answer(const account_proxy::Answer& answer) {
    return net::json_response(answer.body, answer.status);
}

Json device_list(Json entry) {
    return docs::object({{"devices", Json{{"type", "array"}, {"items", std::move(entry)}}}});
}

Json account_answers() {
    Json responses = docs::ok(docs::type("object"));
    for (int status : {400, 401, 500, 502, 503, 504})
        responses = docs::with_error(std::move(responses), status, "Refused or failed");
    return responses;
}

}  // namespace

void add_service_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{"GET", "/api/audio-devices", "get_audio_devices", RunsOn::loop, std::nullopt,
                  [c](const Request&) {
                      return net::json_response(Json{{"devices", c->get_audio_devices()}});
                  },
                  "Audio input devices",
                  docs::ok(device_list(docs::object(
                      {{"index", docs::type("integer")}, {"name", docs::type("string")}})))});
    app.add(Route{"GET", "/api/compute-devices", "get_compute_devices", RunsOn::loop,
                  std::nullopt,
                  [c](const Request&) {
                      return net::json_response(Json{{"devices", c->get_compute_devices()}});
                  },
                  "Compute devices",
                  docs::ok(device_list(docs::object(
                      {{"id", docs::type("string")}, {"name", docs::type("string")}})))});
    app.add(Route{"POST", "/api/reload-engine", "reload_engine", RunsOn::worker, std::nullopt,
                  [c](const Request&) {
                      const ActionOutcome outcome = c->reload_engine();
                      if (!outcome.success) return net::detail_response(500, outcome.message);
                      return net::json_response(Json{{"status", "ok"}, {"message", outcome.message}});
                  },
                  "Rebuild the recognition engine",
                  docs::with_error(docs::ok(docs::object({{"status", docs::type("string")},
                                                          {"message", docs::type("string")}})),
                                   500, "Reload failed")});
    app.add(Route{"GET", "/api/check-update", "check_update", RunsOn::loop, std::nullopt,
                  [c](const Request&) { return net::json_response(c->check_for_updates()); },
                  "Look for a newer release",
                  docs::ok(docs::object({{"available", docs::type("boolean")},
                                         {"version", docs::type("string")},
                                         {"download_url", docs::type("string")},
                                         {"release_notes", docs::type("string")},
                                         {"skipped", docs::type("boolean")},
                                         {"current_version", docs::type("string")},
                                         {"error", docs::type("string")}}))});
    app.add(Route{"POST", "/api/skip-version", "skip_version", RunsOn::loop,
                  docs::skip_version_request(),
                  [c](const Request& r) {
                      c->skip_version(r.json.at("version").get<std::string>());
                      return net::json_response(Json{{"status", "ok"}});
                  },
                  "Stop offering a release",
                  docs::ok(docs::object({{"status", docs::type("string")}}))});
    app.add(Route{"POST", "/api/login", "login", RunsOn::loop, docs::login_request(),
                  [c](const Request& r) {
                      return account_answer(account_proxy::login(
                          c->config(), r.json.at("email").get<std::string>(),
                          r.json.at("password").get<std::string>(),
                          r.json.at("server_url").get<std::string>(), c->outbound_cancel()));
                  },
                  "Log in to the managed service", account_answers()});
    app.add(Route{"POST", "/api/register", "register", RunsOn::loop, docs::register_request(),
                  [c](const Request& r) {
                      return account_answer(account_proxy::register_account(
                          r.json.at("email").get<std::string>(),
                          r.json.at("password").get<std::string>(),
                          r.json.at("server_url").get<std::string>(), c->outbound_cancel()));
                  },
                  "Register with the managed service", account_answers()});
    app.add(Route{"GET", "/api/balance", "get_balance", RunsOn::loop, std::nullopt,
                  [c](const Request&) { return account_answer(account_proxy::get_balance(c->config(), c->outbound_cancel()));
                  },
                  "Managed-service credit balance", account_answers()});
}

}  // namespace qm
