/*
 * Maps the control API's URLs for status, transcription, the transcript and settings onto an
 * AppController, and pairs each handler with the schema that describes its answer. The handlers
 * capture a plain pointer to the controller, so it must outlive the application that holds the
 * routes. Start, stop and the settings update may block and are marked to run on a worker; the
 * other routes here leave runs_on at its default. A settings update passes a chain of checks, each
 * able to end it with 422, before anything is applied.
 */
#include "backend/api_routes.h"

#include "backend/api_docs.h"
#include "backend/app_controller.h"
#include "core/text.h"
#include "core/transcription_result.h"
#include "net/application.h"
#include "net/response.h"
#include "settings/settings_catalogue.h"
#include "version.h"
#include "settings/config.h"
#include "vocabulary/vocabulary_settings.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace qm {

using net::Json;
using net::Request;
using net::Response;
using net::Route;
using net::RunsOn;
namespace docs = api_docs;

namespace {

// The settings file could not be written: nothing was applied, and `detail` says why.
Response settings_not_saved(const SettingsWriteError& e) {
    // EDQUOT is compared by its raw value because std::errc has no name for an exceeded quota. A
    // user over quota is in the same position as one with a full disk, so both are answered 507.
    const bool full = e.code() == std::errc::no_space_on_device || e.code().value() == EDQUOT;
    return net::detail_response(full ? 507 : 500,
                                std::string("The settings were not saved, so nothing was applied: ") + e.what());
}

// Documents the two answers settings_not_saved can give, so the codes here and the choice made
// there have to change together.
Json with_save_failures(Json responses) {
    responses = docs::with_error(std::move(responses), 507,
                                 "The disk is full: the settings were not saved and nothing is applied");
    return docs::with_error(std::move(responses), 500,
                            "The settings file could not be written: nothing is applied");
}

// start and stop: 400 with the controller's message when refused.
Response outcome_answer(const ActionOutcome& outcome, unsigned failure_status) {
    if (!outcome.success) return net::detail_response(failure_status, outcome.message);
    return net::json_response(Json{{"status", "ok"}, {"message", outcome.message}});
}

// The on-device engine's figures; null in the cloud modes.
Json local_recogniser_schema() {
    Json schema = docs::object({{"model", docs::type("string")},
                                {"realtime_model", docs::nullable("string")},
                                {"compute_type", docs::type("string")},
                                {"threads", docs::type("integer")},
                                {"real_time_factor", docs::type("number")},
                                {"previews", docs::type("boolean")},
                                {"finals_waiting", docs::type("integer")},
                                {"keeping_up", docs::type("boolean")}});
    // Widened after the object is built, so the properties still describe the object form while
    // null is accepted as well.
    schema["type"] = Json::array({"object", "null"});
    return schema;
}

// Describes by hand what AppController::get_status builds. Nothing ties the two together at
// compile time, so a field added, renamed or retyped there needs the same edit here.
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
                         {"audio_dropped_seconds", docs::type("number")},
                         {"obs", docs::type("string")},
                         {"translation", docs::type("string")},
                         {"translation_characters", docs::type("integer")},
                         {"translation_untranslated", docs::type("integer")},
                         {"local_recogniser", local_recogniser_schema()}});
}

// The shape outcome_answer sends on success, shared by start and stop.
Json message_schema() {
    return docs::object({{"status", docs::type("string")}, {"message", docs::type("string")}});
}

// Sends the transcript in two forms. In `text`, display.show_timestamps decides whether each line
// begins with a stamp; in `items` the timestamp is sent whatever that setting says.
Response get_transcriptions(AppController& c) {
    const bool stamps = truthy(c.config().get("display.show_timestamps", true));
    // One reading of the transcript, so count, text and items always agree.
    const auto results = c.transcriptions.snapshot();
    Json items = Json::array();
    for (const auto& result : results)
        items.push_back(Json{{"text", result.text},
                             {"user_name", result.user_name},
                             {"timestamp", clock_stamp(result.timestamp)}});
    // The elements of a braced list are evaluated left to right, so items.size() is read before
    // the last entry moves `items` away. Putting "items" first would make the count wrong.
    return net::json_response(Json{{"count", items.size()},
                                   {"text", AppController::format_transcript(results, stamps)},
                                   {"items", std::move(items)}});
}

// A device index that the update sets must be one the host lists as an input device. When the
// devices cannot be listed the start reports that, not the settings update.
std::optional<std::string> missing_input_device(AppController& c, const Json& changed) {
    // `changed` is flat and keyed by the full dotted name, so one lookup finds the setting without
    // walking a tree. An update that leaves the device alone returns below without listing any
    // devices.
    const auto it = changed.find("audio.input_device");
    if (it == changed.end() || (it->is_string() && it->get<std::string>() == "default")) return std::nullopt;
    // The index may come as a number or as text: 3 and " 3 " both give 3.
    const long long index = it->is_string() ? std::stoll(trim(it->get<std::string>())) : it->get<long long>();
    Json devices;
    try {
        devices = c.get_audio_devices();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string listed;
    // The list of choices grows while the search runs, so a miss can name them all. With devices 0
    // and 4 the message ends in "(listed: 0 (Mic), 4 (USB))"; a match returns early and the text
    // is thrown away.
    for (const auto& device : devices) {
        if (device.at("index").get<long long>() == index) return std::nullopt;
        listed += (listed.empty() ? "" : ", ") + device.at("index").dump() + " (" + device.at("name").get<std::string>() + ")";
    }
    return "audio.input_device takes \"default\" or the index of an input device; " + std::to_string(index) +
           " is none of them (listed: " + listed + ")";
}

}  // namespace

void add_api_routes(net::Application& app, AppController& controller) {
    add_transcription_routes(app, controller);
    add_file_routes(app, controller);
    add_settings_routes(app, controller);
    add_engine_routes(app, controller);
    add_update_routes(app, controller);
    add_account_routes(app, controller);
}

void add_transcription_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{
        .method = "GET",
        .path = "/api/status",
        .name = "get_status",
        .handler = [c](const Request&) { return net::json_response(c->get_status()); },
        .summary = "Controller status",
        .responses = docs::ok(status_schema()),
    });
    app.add(Route{
        .method = "GET",
        .path = "/api/version",
        .name = "get_version",
        .handler =
            [](const Request&) {
                return net::json_response(Json{{"version", kVersion}});
            },
        .summary = "Program version",
        .responses = docs::ok(docs::object({{"version", docs::type("string")}})),
    });
    // A start can rebuild the engine, wait for it to initialise and then wait for its connection.
    // On the API loop that would hold up every other request, hence the worker.
    app.add(Route{
        .method = "POST",
        .path = "/api/start",
        .name = "start_transcription",
        .runs_on = RunsOn::worker,
        .handler = [c](const Request&) { return outcome_answer(c->start_transcription(), 400); },
        .summary = "Start transcribing",
        .responses = docs::with_error(docs::ok(message_schema()), 400, "Refused or failed"),
    });
    // Stopping waits for the engine's last final and for translation to let out its own, so it
    // runs on a worker too. A stop with no recording running counts as refused: 400 with "Not
    // transcribing".
    app.add(Route{
        .method = "POST",
        .path = "/api/stop",
        .name = "stop_transcription",
        .runs_on = RunsOn::worker,
        .handler = [c](const Request&) { return outcome_answer(c->stop_transcription(), 400); },
        .summary = "Stop transcribing",
        .responses = docs::with_error(docs::ok(message_schema()), 400, "Refused or failed"),
    });
    // Allowed during a recording as well: the captions so far go, and later ones are added to the
    // emptied transcript.
    app.add(Route{
        .method = "POST",
        .path = "/api/clear",
        .name = "clear_transcriptions",
        .handler =
            [c](const Request&) {
                const auto cleared = c->clear_transcriptions();
                return net::json_response(Json{{"status", "ok"}, {"cleared", cleared}});
            },
        .summary = "Empty the transcript",
        .responses = docs::ok(
            docs::object({{"status", docs::type("string")}, {"cleared", docs::type("integer")}})),
    });
    app.add(Route{
        .method = "GET",
        .path = "/api/transcriptions",
        .name = "get_transcriptions",
        .handler = [c](const Request&) { return get_transcriptions(*c); },
        .summary = "The transcript",
        .responses = docs::ok(docs::object(
            {{"count", docs::type("integer")},
             {"text", docs::type("string")},
             {"items", Json{{"type", "array"},
                            {"items", docs::object({{"text", docs::type("string")},
                                                    {"user_name", docs::type("string")},
                                                    {"timestamp", docs::nullable("string")}})}}}})),
    });
}

void add_settings_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(Route{
        .method = "GET",
        .path = "/api/config",
        .name = "get_config",
        .handler = [c](const Request&) { return net::json_response(c->config().config()); },
        .summary = "The whole settings tree",
        .responses = docs::ok(docs::type("object")),
    });
    app.add(Route{
        .method = "PUT",
        .path = "/api/config",
        .name = "update_config",
        .runs_on = RunsOn::worker,
        .body = docs::config_update(),
        .handler =
            [c](const Request& r) {
                // The body is checked against the schema in .body before the handler runs; at()
                // relies on that for the key to be there.
                const Json& settings = r.json.at("settings");
                // One bad value refuses the whole update, before any write. Values equal to
                // the stored ones are not checked: a front end may send the whole tree back.
                const Json changed = settings_catalogue::changed_values(settings, c->config().config());
                // The first refusal ends the request, so the answer names one reason even when
                // several values are bad. Every check must stay above apply_settings, or a refused
                // update would already have taken effect.
                if (auto fault = vocabulary::check_update(changed)) return net::detail_response(422, *fault);
                if (auto refused = c->check_settings_update(changed)) return net::detail_response(422, *refused);
                const auto checked = settings_catalogue::check_update(changed);
                if (checked.refusal) return net::detail_response(422, *checked.refusal);
                if (auto missing = missing_input_device(*c, changed)) return net::detail_response(422, *missing);
                std::pair<bool, std::string> applied;
                try {
                    // The settings are applied as they were sent; `changed` served only the
                    // checks. The values left out of it equal the stored ones, so passing them
                    // along changes nothing.
                    applied = c->apply_settings(settings);
                } catch (const SettingsWriteError& e) {
                    // Only a failed write is turned into an answer here; any other exception
                    // leaves the handler.
                    return settings_not_saved(e);
                }
                // The names refer into `applied`, so the sentence appended below ends up in the
                // message that is sent.
                auto& [reloaded, message] = applied;
                // Unknown keys do not refuse the update. It has gone through by now, and the
                // message goes on to name them.
                if (!checked.unknown.empty()) {
                    message += ' ';
                    message += settings_catalogue::unknown_keys_sentence(checked.unknown);
                }
                return net::json_response(
                    Json{{"status", "ok"}, {"message", message}, {"engine_reloaded", reloaded}});
            },
        .summary = "Apply a settings update",
        .responses = with_save_failures(docs::with_validation_or_refusal(
            docs::ok(docs::object({{"status", docs::type("string")},
                                   {"message", docs::type("string")},
                                   {"engine_reloaded", docs::type("boolean")}})),
            "A body of the wrong shape (detail: the list of faults) or a refused value (detail: the "
            "reason, naming the setting); nothing is applied")),
    });
}

}  // namespace qm
