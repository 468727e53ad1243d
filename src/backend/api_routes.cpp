#include "backend/api_routes.h"

#include "backend/api_docs.h"
#include "backend/app_controller.h"
#include "backend/save_file.h"
#include "net/application.h"
#include "net/response.h"
#include "version.h"

namespace qm {

using net::Json;
using net::Request;
using net::Response;
using net::Route;
using net::RunsOn;
namespace docs = api_docs;

namespace {

// start and stop: 400 with the controller's message when refused.
Response outcome_answer(const ActionOutcome& outcome, unsigned failure_status) {
    if (!outcome.success) return net::detail_response(failure_status, outcome.message);
    return net::json_response(Json{{"status", "ok"}, {"message", outcome.message}});
}

Json status_schema() {
    return docs::object({{"state", docs::type("string")},
                         {"is_transcribing", docs::type("boolean")},
                         {"version", docs::type("string")},
                         {"engine_device", docs::type("string")},
                         {"web_server", docs::object({{"host", docs::type("string")},
                                                      {"port", docs::type("integer")},
                                                      {"url", docs::type("string")},
                                                      {"running", docs::type("boolean")}})},
                         {"transcription_count", docs::type("integer")},
                         {"remote_mode", docs::type("string")},
                         {"server_sync_enabled", docs::type("boolean")},
                         {"is_cloud_only", docs::type("boolean")},
                         {"recogniser", docs::type("string")},
                         {"audio_dropped_seconds", docs::type("number")}});
}

Json message_schema() {
    return docs::object({{"status", docs::type("string")}, {"message", docs::type("string")}});
}

Response get_transcriptions(AppController& c) {
    const bool stamps = truthy(c.config().get("display.show_timestamps", true));
    // One reading of the transcript, so count, text and items always agree.
    const auto results = c.transcriptions.snapshot();
    Json items = Json::array();
    for (const auto& result : results)
        items.push_back(Json{{"text", result.text},
                             {"user_name", result.user_name},
                             {"timestamp", clock_stamp(result.timestamp)}});
    return net::json_response(Json{{"count", items.size()},
                                   {"text", AppController::format_transcript(results, stamps)},
                                   {"items", std::move(items)}});
}

}  // namespace

void add_api_routes(net::Application& app, AppController& controller) {
    add_controller_routes(app, controller);
    add_service_routes(app, controller);
}

void add_controller_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{"GET", "/api/status", "get_status", RunsOn::loop, std::nullopt,
                  [c](const Request&) { return net::json_response(c->get_status()); },
                  "Controller status", docs::ok(status_schema())});
    app.add(Route{"GET", "/api/version", "get_version", RunsOn::loop, std::nullopt,
                  [](const Request&) { return net::json_response(Json{{"version", kVersion}}); },
                  "Program version", docs::ok(docs::object({{"version", docs::type("string")}}))});
    app.add(Route{"POST", "/api/start", "start_transcription", RunsOn::worker, std::nullopt,
                  [c](const Request&) { return outcome_answer(c->start_transcription(), 400); },
                  "Start transcribing",
                  docs::with_error(docs::ok(message_schema()), 400, "Refused or failed")});
    app.add(Route{"POST", "/api/stop", "stop_transcription", RunsOn::worker, std::nullopt,
                  [c](const Request&) { return outcome_answer(c->stop_transcription(), 400); },
                  "Stop transcribing",
                  docs::with_error(docs::ok(message_schema()), 400, "Refused or failed")});
    app.add(Route{"POST", "/api/clear", "clear_transcriptions", RunsOn::loop, std::nullopt,
                  [c](const Request&) {
                      const auto cleared = c->clear_transcriptions();
                      return net::json_response(Json{{"status", "ok"}, {"cleared", cleared}});
                  },
                  "Empty the transcript",
                  docs::ok(docs::object(
                      {{"status", docs::type("string")}, {"cleared", docs::type("integer")}}))});
    app.add(Route{"GET", "/api/transcriptions", "get_transcriptions", RunsOn::loop, std::nullopt,
                  [c](const Request&) { return get_transcriptions(*c); }, "The transcript",
                  docs::ok(docs::object(
                      {{"count", docs::type("integer")},
                       {"text", docs::type("string")},
                       {"items", Json{{"type", "array"},
                                      {"items", docs::object({{"text", docs::type("string")},
                                                              {"user_name", docs::type("string")},
                                                              {"timestamp", docs::nullable("string")}})}}}}))});
    app.add(Route{"POST", "/api/save-file", "save_file", RunsOn::loop, docs::save_file_request(),
                  [](const Request& r) {
                      const std::string path = r.json.at("path").get<std::string>();
                      if (auto failure = save_text_file(path, r.json.at("text").get<std::string>()))
                          return net::detail_response(500, *failure);
                      return net::json_response(Json{{"status", "ok"}, {"path", path}});
                  },
                  "Write text to a file",
                  docs::with_error(docs::ok(docs::object({{"status", docs::type("string")},
                                                          {"path", docs::type("string")}})),
                                   500, "The file cannot be written")});
    app.add(Route{"GET", "/api/config", "get_config", RunsOn::loop, std::nullopt,
                  [c](const Request&) { return net::json_response(c->config().config()); },
                  "The whole settings tree", docs::ok(docs::type("object"))});
    app.add(Route{"PUT", "/api/config", "update_config", RunsOn::worker, docs::config_update(),
                  [c](const Request& r) {
                      auto [reloaded, message] = c->apply_settings(r.json.at("settings"));
                      return net::json_response(Json{{"status", "ok"},
                                                     {"message", message},
                                                     {"engine_reloaded", reloaded}});
                  },
                  "Apply a settings update",
                  docs::ok(docs::object({{"status", docs::type("string")},
                                         {"message", docs::type("string")},
                                         {"engine_reloaded", docs::type("boolean")}}))});
}

}  // namespace qm
