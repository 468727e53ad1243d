// Any bytes as one HTTP request to the control API, taken through the same path as a
// connection takes it, without the socket: the HTTP parser, the request conversion, the
// guard, CORS, routing (the /obs mount with the font route included), body validation and
// the handler, on a real controller and APIServer over a temporary HOME. Handlers that
// reach outside (network calls, the engine, the audio system, writing a named file) are
// resolved and validated but not run.
#include "backend/api_server.h"
#include "backend/app_controller.h"
#include "net/application.h"
#include "net/http_session.h"
#include "net/request_checks.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

const std::string kSecret = "SECRET-OUTSIDE-THE-FONTS-DIRECTORY";

struct World {
    fs::path home;
    std::shared_ptr<qm::Config> config;
    std::unique_ptr<qm::AppController> controller;
    std::unique_ptr<qm::APIServer> api;
    std::shared_ptr<const qm::net::Application> app;
};

World* world = nullptr;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool runnable(const std::string& name) {
    static const std::set<std::string> outside{
        "start_transcription", "reload_engine", "check_update", "login", "register",
        "get_balance", "get_audio_devices", "save_file"};
    return outside.count(name) == 0;
}

// A settings update that writes an obs.* key: the OBS caption sink would connect wherever the
// input points it, and fuzzing reaches nothing beyond this process.
bool points_obs_anywhere(const qm::net::Application::Resolution& resolution) {
    if (resolution.route->name != "update_config") return false;
    const auto& body = resolution.request.json;
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) return false;
    for (const auto& [key, value] : body["settings"].items()) {
        if (key == "obs" || key.rfind("obs.", 0) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QUILLMERE_LOG_LEVEL", "off", 1);
    char dir[] = "/tmp/qm-api-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    world = new World;
    world->home = dir;
    ::setenv("HOME", dir, 1);
    fs::create_directories(world->home / ".quillmere" / "fonts");
    write_file(world->home / ".quillmere" / "fonts" / "a.ttf", "font bytes");
    write_file(world->home / "secret.ttf", kSecret);
    write_file(world->home / ".quillmere" / "secret.ttf", kSecret);
    world->config = std::make_shared<qm::Config>();
    world->config->set("web_server.port", 0);  // the display server on an ephemeral port
    world->controller = std::make_unique<qm::AppController>(world->config);
    world->controller->initialize();
    world->api = std::make_unique<qm::APIServer>(*world->controller);
    world->app = world->api->application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(world->app->body_limit());
    parser.header_limit(16 * 1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
    const auto& beast_request = parser.get();

    qm::net::Request request = qm::net::to_request(beast_request);
    // The checks every session makes of the head before routing.
    if (qm::net::check_request_head(request, beast_request.version())) return 0;
    if (qm::net::adopt_absolute_form(request)) return 0;
    const bool upgrade = beast_request.method() == http::verb::get &&
                         beast_request.find(http::field::upgrade) != beast_request.end();
    auto resolution = world->app->resolve(request, upgrade);
    qm::net::Response answer;
    if (resolution.answer) {
        answer = std::move(*resolution.answer);
    } else if (resolution.websocket) {
        if (resolution.websocket->check) {
            if (auto refused = resolution.websocket->check(resolution.request)) answer = *refused;
        }
    } else if (resolution.route) {
        if (!runnable(resolution.route->name) || points_obs_anywhere(resolution)) return 0;
        answer = qm::net::Application::run(*resolution.route, resolution.request);
    } else {
        __builtin_trap();  // a resolution always says what to do
    }
    world->app->finish(request, answer);

    if (answer.status < 100 || answer.status > 599) __builtin_trap();
    if (answer.body.find(kSecret) != std::string::npos) __builtin_trap();  // path escape
    const auto type = answer.headers.get("Content-Type");
    if (type && type->rfind("application/json", 0) == 0 && !answer.body.empty()) {
        if (!nlohmann::json::accept(answer.body)) __builtin_trap();
    }
    if (answer.status >= 400 && type && type->rfind("application/json", 0) == 0) {
        const auto body = nlohmann::ordered_json::parse(answer.body);
        if (!body.is_object() || !body.contains("detail")) __builtin_trap();
    }
    return 0;
}
