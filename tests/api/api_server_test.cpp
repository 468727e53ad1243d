/*
 * Exercises the HTTP API end to end: an APIServer listens on an ephemeral loopback port, requests
 * go through a real socket, and the answers are compared with the controller, the configuration
 * object and the settings file behind them. Most tests use ApiFixture, which gives each a fresh
 * controller and a temporary home; the last two build these by hand because they test serve()
 * itself. Some reach past the API to set up a state, by storing an engine or calling the
 * controller directly. The release server and the proxy are fake servers whose addresses are
 * written to the configuration before the calls that need them.
 */
#include "backend/api_server.h"

#include "api_fixture.h"
#include "net/application.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/settings_saves.h"
#include "support/small_disk.h"
#include "support/virtual_mic.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::http_request;

// Lists an object's keys in the order of the answer. This needs ordered_json, since the default
// json type sorts its keys and the checks on field order would then mean nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

using ApiServerTest = test::ApiFixture;

TEST_F(ApiServerTest, StatusAndVersion) {
    auto version = get("/api/version");
    EXPECT_EQ(version.status, 200u);
    EXPECT_EQ(version.body, R"({"version":"2.0.19"})");

    auto status = get("/api/status");
    EXPECT_EQ(status.status, 200u);
    const auto body = status.json();
    // Order counts as well as presence: a field added, dropped or moved fails the comparison.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"state", "is_transcribing", "version",
                                                       "engine_device", "web_server",
                                                       "transcription_count", "remote_mode",
                                                       "server_sync_enabled", "is_cloud_only",
                                                       "recogniser", "audio_dropped_seconds",
                                                       "obs", "translation", "translation_characters",
                                                       "translation_untranslated", "local_recogniser"}));
    EXPECT_TRUE(body["local_recogniser"].is_null()) << "no on-device engine here";
    EXPECT_EQ(body["recogniser"], "idle");
    EXPECT_EQ(body["obs"], "off");
    EXPECT_EQ(body["audio_dropped_seconds"], 0.0);
    EXPECT_EQ(keys_of(body["web_server"]), (std::vector<std::string>{"host", "port", "url", "running"}));
}

TEST_F(ApiServerTest, StartAndStopAnswers) {
    // No ready engine exists yet, so start is refused, and stop finds nothing running.
    EXPECT_EQ(send("POST", "/api/start").body, R"({"detail":"Transcription engine not ready"})");
    auto stop = send("POST", "/api/stop");
    EXPECT_EQ(stop.status, 400u);
    EXPECT_EQ(stop.body, R"({"detail":"Not transcribing"})");

    // ReadyEngine reports ready and agrees to record, so the request refused above now succeeds.
    // The start after it is refused for another reason: the first is still in force.
    controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
    auto started = send("POST", "/api/start");
    EXPECT_EQ(started.status, 200u);
    EXPECT_EQ(started.body, R"({"status":"ok","message":"Transcription started"})");
    auto again = send("POST", "/api/start");
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(again.body, R"({"detail":"Already transcribing"})");
    EXPECT_EQ(send("POST", "/api/stop").body, R"({"status":"ok","message":"Transcription stopped"})");
    EXPECT_EQ(send("POST", "/api/reload-engine").body,
              R"({"status":"ok","message":"Engine reload initiated"})");
}

TEST_F(ApiServerTest, TranscriptReadAndClear) {
    controller->is_transcribing = true;  // results are only taken while transcribing
    // Results are handed to the controller directly, in place of an engine, with a fixed time so
    // that the expected text is exact.
    for (const char* text : {"one", "two", "three"})
        controller->_on_final_transcription(
            TranscriptionResult::make(text, true, "Ann", at(12, 0, 5)));
    auto full = get("/api/transcriptions").json();
    EXPECT_EQ(keys_of(full), (std::vector<std::string>{"count", "text", "items"}));
    EXPECT_EQ(full["count"], 3);
    EXPECT_EQ(full["text"], controller->get_transcriptions_text(true));
    EXPECT_NE(full["text"].get<std::string>().find("12:00:05"), std::string::npos);
    // Comparing the dumped item also fixes the order of its fields and the form of the time, which
    // carries no date.
    EXPECT_EQ(full["items"][1].dump(), R"({"text":"two","user_name":"Ann","timestamp":"12:00:05"})");

    // The setting affects only the joined text, which loses its times; the items still carry
    // theirs.
    config->set("display.show_timestamps", false);
    auto plain = get("/api/transcriptions").json();
    EXPECT_EQ(plain["text"], controller->get_transcriptions_text(false));
    EXPECT_EQ(plain["text"].get<std::string>().find("12:00:05"), std::string::npos);
    EXPECT_EQ(plain["items"][0]["timestamp"], "12:00:05");

    // The answer counts the entries removed, here the three added above. Afterwards the list is
    // present and empty, not absent.
    EXPECT_EQ(send("POST", "/api/clear").body, R"({"status":"ok","cleared":3})");
    EXPECT_EQ(get("/api/transcriptions").body, R"({"count":0,"text":"","items":[]})");
    // The flag was raised by hand with no engine behind it, so it is lowered by hand before the
    // fixture shuts the controller down.
    controller->is_transcribing = false;
}

TEST_F(ApiServerTest, SaveFileWritesExactBytesOrReportsTheFailure) {
    const auto file = home.path() / "out.txt";
    // A CR LF, a dash outside ASCII and a four-byte emoji: newline translation or re-encoding on
    // the way would change these bytes.
    const std::string text = "line one\r\nzwei – drei 😀\n";
    auto saved = send("POST", "/api/save-file",
                      nlohmann::json{{"path", file.string()}, {"text", text}}.dump());
    EXPECT_EQ(saved.status, 200u);
    EXPECT_EQ(saved.body, nlohmann::ordered_json({{"status", "ok"}, {"path", file.string()}}).dump());
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);

    // The parent directory is missing too. The save has to report that and must not create it.
    const auto missing = home.path() / "no-such-dir" / "out.txt";
    auto failed = send("POST", "/api/save-file",
                       nlohmann::json{{"path", missing.string()}, {"text", "x"}}.dump());
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.json()["detail"],
              "[Errno 2] No such file or directory: '" + missing.string() + "'");
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

    // The home directory itself is the target, so the path exists but cannot be opened for writing
    // as a file.
    auto directory = send("POST", "/api/save-file",
                          nlohmann::json{{"path", home.path().string()}, {"text", "x"}}.dump());
    EXPECT_EQ(directory.status, 500u);
    EXPECT_EQ(directory.json()["detail"], "[Errno 21] Is a directory: '" + home.path().string() + "'");

    // A NUL inside the path must not cut it short and write to its prefix instead.
    const auto prefix = home.path() / "cut.txt";
    // The NUL is built as a one-character string because a literal holding it would end there when
    // appended. JSON carries it escaped, so it reaches the server inside the path.
    auto embedded = send("POST", "/api/save-file",
                         nlohmann::json{{"path", prefix.string() + std::string(1, '\0') + ".x"},
                                        {"text", "x"}}.dump());
    EXPECT_EQ(embedded.status, 500u);
    EXPECT_EQ(embedded.json()["detail"], "embedded null byte");
    EXPECT_FALSE(std::filesystem::exists(prefix));
}

TEST_F(ApiServerTest, BodiesOfTheWrongShapeAnswer422AndWriteNothing) {
    // Taken before the bad requests and compared after them, so a change made by any one of them
    // shows.
    const std::string before = get("/api/config").body;
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* content_type;
    };
    // The configuration bodies lack settings, give it a number, arrive as text/plain or are empty.
    // Among the others are a missing member, a number or null in place of a string, and an array
    // in place of an object.
    const Case cases[] = {
        {"PUT", "/api/config", "{}", "application/json"},
        {"PUT", "/api/config", R"({"settings":5})", "application/json"},
        {"PUT", "/api/config", R"({"settings":{"display.font_size":9}})", "text/plain"},
        {"PUT", "/api/config", "", "application/json"},
        {"POST", "/api/save-file", R"({"path":"x.txt"})", "application/json"},
        {"POST", "/api/save-file", R"({"path":1,"text":"x"})", "application/json"},
        {"POST", "/api/skip-version", R"({"version":null})", "application/json"},
        {"POST", "/api/login", R"({"email":"a","password":"b"})", "application/json"},
        {"POST", "/api/register", R"(["a"])", "application/json"},
    };
    for (const auto& c : cases) {
        auto answer = send(c.method, c.target, c.body, {{"Content-Type", c.content_type}});
        EXPECT_EQ(answer.status, 422u) << c.target << " " << c.body;
        // Here detail is a list, whereas refusals such as 400 and 404 carry a string, so a client
        // has to handle both.
        EXPECT_TRUE(answer.json()["detail"].is_array()) << answer.body;
    }
    EXPECT_EQ(get("/api/config").body, before);
    // The path is relative, so a file written by mistake would land in the working directory of
    // this process.
    EXPECT_FALSE(std::filesystem::exists("x.txt"));
}

TEST_F(ApiServerTest, ConfigUpdateWritesNestedAndDottedKeysAlike) {
    auto nested = send("PUT", "/api/config",
                       R"({"settings":{"display":{"font_size":24,"font_family":"Inter"},"extra":{}}})");
    EXPECT_EQ(nested.status, 200u);
    const auto answer = nested.json();
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "message", "engine_reloaded"}));
    EXPECT_EQ(answer["status"], "ok");
    auto tree = get("/api/config").json();
    EXPECT_EQ(tree["display"]["font_size"], 24);
    EXPECT_EQ(tree["display"]["font_family"], "Inter");
    // An empty object holds no value to write, so its key does not appear in the tree.
    EXPECT_FALSE(tree.contains("extra"));

    // A key that no part reads, inside a known section, is written like any other.
    send("PUT", "/api/config", R"({"settings":{"display.font_size":30,"display.a":{"b":{"c":[1,null]}}}})");
    tree = get("/api/config").json();
    EXPECT_EQ(tree["display"]["font_size"], 30);
    // The dotted key and the objects below it join into one path, display.a.b.c. The array at its
    // end is stored whole, null included, and not taken apart.
    EXPECT_EQ(tree["display"]["a"]["b"]["c"].dump(), "[1,null]");
    EXPECT_EQ(config->get("display.a.b.c").dump(), "[1,null]");
}

// An update is one transaction: one save however many keys it holds, and a failure applies
// none of them and answers the generic 500.
TEST_F(ApiServerTest, ConfigUpdateSavesOnceAndAFailureChangesNothing) {
    const auto file = config->config_path();
    test::SettingsSaves saves(file);
    auto answer = send("PUT", "/api/config",
                       R"({"settings":{"display":{"font_size":24,"font_family":"Inter","note":"n"},"user.name":"Ann"}})");
    EXPECT_EQ(answer.status, 200u);
    // Four keys, nested and dotted, make one save. The count starts over here, so the 0 expected
    // at the end covers just the failing updates.
    EXPECT_EQ(saves.take(), 1);
    EXPECT_EQ(config->get("user.name"), "Ann");

    // The settings are recorded in memory, through the API and on disk, because a failed update
    // has to leave all three as they were.
    const auto tree_before = config->config();
    const std::string answer_before = get("/api/config").body;
    const std::string file_before = test::read_all(file);
    std::filesystem::path blocker = file;
    // This is the name of the temporary file that a save writes first. The server runs inside the
    // test process, so getpid() gives the same suffix; a directory of that name makes the write
    // fail.
    blocker += ".tmp-" + std::to_string(::getpid());
    struct Failing {
        std::string body;
        std::string answer;
    };
    // In the first case display.note already holds the string "n" from the update above, so
    // nothing can be stored beneath it. The valid user.name in the same body must not be kept
    // either.
    const std::vector<Failing> failing{
        {R"({"settings":{"user.name":"Bob","display.note.x":2}})", "Internal Server Error"},
        // The save fails: the answer names why.
        {R"({"settings":{"user":{"name":"Cid"},"remote.mode":"managed"}})",
         nlohmann::json{{"detail", "The settings were not saved, so nothing was applied: Cannot write "
                                       "settings file " + blocker.string() + ": Is a directory"}}.dump()},
    };
    for (const auto& [body, expected] : failing) {
        SCOPED_TRACE(body);
        // Only the last case needs the blocked save, so the directory appears just before it.
        // Comparing addresses works because the loop binds references to the vector's elements;
        // with copies it would never match.
        if (&body == &failing.back().body) std::filesystem::create_directory(blocker);
        answer = send("PUT", "/api/config", body);
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body, expected);
        EXPECT_EQ(config->config(), tree_before);
        EXPECT_EQ(get("/api/config").body, answer_before);
        EXPECT_EQ(test::read_all(file), file_before);
    }
    std::filesystem::remove(blocker);
    EXPECT_EQ(saves.take(), 0);
}

// A full disk: 507 with a detail that says so, nothing applied, as /openapi.json declares;
// the same update succeeds once there is room.
TEST_F(ApiServerTest, ConfigUpdateOnAFullDiskAnswers507AndAppliesNothing) {
    const auto before = get("/api/config").body;
    // The settings directory on a disk of its own (which hides what was in it).
    test::SmallDisk disk(config->app_dir(), 64 * 1024);
    // What follows means nothing without the small disk, so the test stops here if it could not be
    // mounted.
    ASSERT_TRUE(disk.mounted()) << disk.error();
    disk.fill();
    // Both attempts send the same body, which leaves the free space as the only difference between
    // the 507 and the 200.
    const std::string body = R"({"settings":{"user.name":"Dee","obs":{"password":"a-new-secret"}}})";
    const auto full = send("PUT", "/api/config", body);
    EXPECT_EQ(full.status, 507u);
    EXPECT_EQ(full.header("Content-Type"), "application/json");
    EXPECT_NE(full.json()["detail"].get<std::string>().find("No space left on device"), std::string::npos) << full.body;
    EXPECT_EQ(get("/api/config").body, before);
    const auto declared = get("/openapi.json").json()["paths"]["/api/config"]["put"]["responses"];
    EXPECT_TRUE(declared.contains("507")) << declared.dump();
    EXPECT_TRUE(declared.contains("500")) << declared.dump();

    disk.free_space();
    EXPECT_EQ(send("PUT", "/api/config", body).status, 200u);
    EXPECT_EQ(config->get("user.name"), "Dee");
    // The file is read as well, because a value held only in memory would satisfy the check before
    // this one.
    EXPECT_NE(test::read_all(config->config_path()).find("Dee"), std::string::npos);
}

TEST_F(ApiServerTest, ConfigUpdateReloadsWhenModelDeviceOrModeDiffer) {
    // No engine was built from the current settings, so any update asks for a reload.
    auto answer = send("PUT", "/api/config", R"({"settings":{"transcription":{"model":"x"}}})");
    EXPECT_EQ(answer.body,
              R"({"status":"ok","message":"Settings applied. Engine reloading with new model/device.","engine_reloaded":true})");
}

TEST_F(ApiServerTest, DeviceListsComeFromPortAudioAndTheCloudOnlyBuild) {
    // PortAudio lists devices once per process; CTest runs each test in a process of its own.
    test::use_virtual_mic({"/dev/null"}, home.path() / "mic");
    EXPECT_EQ(get("/api/audio-devices").body,
              R"({"devices":[{"index":1,"name":"virtual_mic"},{"index":2,"name":"default"}]})");
    // The raw string needs its own delimiter: the text contains a closing parenthesis followed by
    // a quote, after "Deepgram", which would end a plain one.
    EXPECT_EQ(get("/api/compute-devices").body,
              R"json({"devices":[{"id":"auto","name":"Auto-detect"},{"id":"cloud","name":"Cloud (Deepgram)"}]})json");
}

// The update check asks the configured release server; a skipped version is stored once, in
// the settings file, and the next check marks that release as skipped.
TEST_F(ApiServerTest, UpdateCheckAndVersionSkipping) {
    // Gives the same release whatever is asked, so the path the server was asked for is checked
    // separately below.
    test::FakeHttpServer gitea([](const test::RecordedRequest&) {
        const nlohmann::ordered_json release = {{"tag_name", "v9.9.9"}, {"body", "Faster"},
                                                {"html_url", "https://git.example/r/9.9.9"}};
        return test::ScriptedResponse{200, release.dump(), "application/json"};
    });
    config->set("updates.gitea_url", gitea.base_url());

    auto check = get("/api/check-update");
    EXPECT_EQ(check.status, 200u);
    // The tag v9.9.9 comes back as 9.9.9. The skip request below uses that form, without the v,
    // and the second check recognises it.
    EXPECT_EQ(check.body,
              R"({"available":true,"version":"9.9.9","download_url":"https://git.example/r/9.9.9","release_notes":"Faster","skipped":false})");
    // An assertion that stops the test, because reading the first request of an empty list would
    // be undefined.
    ASSERT_EQ(gitea.request_count(), 1u);
    EXPECT_EQ(gitea.requests()[0].target, "/api/v1/repos/tarnwick/quillmere/releases/latest");
    EXPECT_TRUE(config->get("updates.last_check").is_string());

    // Sent twice to show that a repeat is answered like the first and leaves a single entry in the
    // list.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(send("POST", "/api/skip-version", R"({"version":"9.9.9"})").body, R"({"status":"ok"})");
    EXPECT_EQ(config->get("updates.skipped_versions").dump(), R"(["9.9.9"])");
    // A new Config loads the settings file afresh, so this looks at what was stored and not at the
    // running object.
    EXPECT_EQ(Config().get("updates.skipped_versions").dump(), R"(["9.9.9"])") << "not saved";
    EXPECT_EQ(get("/api/check-update").json()["skipped"], true);
}

// The balance is the proxy's answer, asked with the stored token; without a login no call
// is made.
TEST_F(ApiServerTest, BalanceAsksTheProxyWithTheStoredToken) {
    test::FakeHttpServer proxy([](const test::RecordedRequest&) {
        return test::ScriptedResponse{200, R"({"credits_seconds": 3600, "plan": "basic"})", "application/json"};
    });
    // Asked before the address and the token are set. The request counter shows that the refusal
    // comes from this server and not from the proxy.
    auto logged_out = get("/api/balance");
    EXPECT_EQ(logged_out.status, 400u);
    EXPECT_EQ(logged_out.body, R"({"detail":"Not logged in to managed service"})");
    EXPECT_EQ(proxy.request_count(), 0u);

    config->set("remote.server_url", proxy.base_url());
    config->set("remote.auth_token", "tok-9");
    auto balance = get("/api/balance");
    EXPECT_EQ(balance.status, 200u);
    // The proxy's JSON is passed on in compact form: same members and values, without the spaces.
    EXPECT_EQ(balance.body, R"({"credits_seconds":3600,"plan":"basic"})");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "/api/billing/balance");
    EXPECT_EQ(proxy.requests()[0].headers.at("authorization"), "Bearer tok-9");
}

TEST_F(ApiServerTest, UnknownPathsMethodsAndMissingMount) {
    auto missing = get("/api/nothing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
    // The path exists but not for DELETE, which gives 405 where an unknown path gives 404.
    auto wrong = send("DELETE", "/api/status");
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
    // No display server at construction: nothing under /obs.
    EXPECT_EQ(get("/obs/").status, 404u);
    EXPECT_EQ(get("/obs").status, 404u);
}

TEST_F(ApiServerTest, HostHeaderMustNameThisServer) {
    const std::string p = std::to_string(port);
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST", "[::1]:" + p,
                             "127.0.0.2"}) {
        EXPECT_EQ(get("/api/version", {{"Host", host}}).status, 200u) << host;
    }
    // The last name begins with localhost, so comparing prefixes would let it through; the whole
    // name has to match. A browser puts the name from the page's address in Host, even when that
    // name resolves to this machine, so the header tells such requests apart.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + p, "evil.example", "10.0.0.1", "localhost.evil.example"}) {
        auto refused = get("/api/version", {{"Host", host}});
        EXPECT_EQ(refused.status, 400u) << host;
        EXPECT_EQ(refused.body, R"({"detail":"Invalid host header"})");
    }
    // A WebSocket handshake starts as an HTTP request, so the same rule applies and the refusal
    // arrives as a status in place of the upgrade.
    test::WsTestClient ws;
    EXPECT_FALSE(ws.connect(port, "/ws/control", {{"Host", "evil.example"}}));
    EXPECT_EQ(ws.refused_status(), 400u);
}

TEST_F(ApiServerTest, PreflightForTheFrontEnd) {
    // These are the headers a browser sends ahead of a cross-origin PUT with a JSON body. It sends
    // the PUT itself only if the answer permits it.
    auto preflight = send("OPTIONS", "/api/config", "",
                          {{"Origin", "tauri://localhost"},
                           {"Access-Control-Request-Method", "PUT"},
                           {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status, 200u);
    // CORS does not accept a wildcard origin for requests with credentials, so the answer has to
    // repeat the caller's own origin.
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "tauri://localhost");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
    auto foreign = send("OPTIONS", "/api/config", "",
                        {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}});
    EXPECT_EQ(foreign.status, 400u);
}

TEST_F(ApiServerTest, OpenApiDescribesEveryRegisteredRoute) {
    auto document = get("/openapi.json").json();
    EXPECT_EQ(document["info"]["title"], "Quillmere API");
    EXPECT_EQ(document["info"]["version"], "1.0.0");
    EXPECT_EQ(document["openapi"].get<std::string>().substr(0, 2), "3.");

    // Path and method pairs are gathered from the document here and from the router below.
    // Comparing the two sets ignores order and catches a route missing on either side.
    std::set<std::pair<std::string, std::string>> described;
    for (const auto& [path, operations] : document["paths"].items())
        for (const auto& [method, operation] : operations.items()) {
            described.emplace(path, method);
            EXPECT_TRUE(operation.contains("responses")) << path;
        }
    std::set<std::pair<std::string, std::string>> registered;
    for (const auto& route : api->application()->router().routes()) {
        std::string method = route->method;
        // OpenAPI names its operations in lower case, so the router's method is brought to that
        // form. The cast to unsigned char is needed because tolower is undefined for negative
        // values.
        for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        registered.emplace(route->path, method);
        if (route->body) {
            // document is not const, so looking up an unknown name creates a null instead of
            // failing. The assertion on the next line is what catches a schema that is not there.
            const auto& schema = document["components"]["schemas"][route->body->name];
            ASSERT_TRUE(schema.is_object()) << route->body->name;
            std::size_t required = 0;
            for (const auto& member : route->body->members) required += member.required ? 1 : 0;
            EXPECT_EQ(schema["required"].size(), required);
            // A route that takes a body can refuse its shape with 422, so its description has to
            // declare that answer.
            EXPECT_TRUE(document["paths"][route->path][method]["responses"].contains("422"));
        }
    }
    EXPECT_EQ(described, registered);
    // The 17 endpoints, the caption export, this description and the control page with its
    // script and style.
    EXPECT_EQ(registered.size(), 22u);
    // OpenAPI describes HTTP operations and reserves names beginning with x- for extensions, so
    // the WebSocket path is listed under one.
    EXPECT_EQ(document["x-websocket"][0]["path"], "/ws/control");
}

TEST(ApiServerServeTest, StopFdEndsServing) {
    test::TempHome home;
    auto config = std::make_shared<Config>();
    AppController controller(config);
    APIServer api(controller);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The read end of the pipe is handed to serve(), which gives it a way to end without a call to
    // stop().
    std::thread serving([&] { api.serve("127.0.0.1", 0, fds[0]); });
    ASSERT_TRUE(test::ApiFixture::eventually([&] { return api.port() != 0; }));
    // Shows that the server was answering before the stop, so the join below cannot succeed merely
    // because serving never began.
    EXPECT_EQ(http_request(api.port(), "GET", "/api/version").status, 200u);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    serving.join();  // returns because the pipe became readable
    ::close(fds[0]);
    ::close(fds[1]);
    // Shut down only after the join, since the serving thread works on this controller.
    controller.shutdown();
}

TEST(ApiServerServeTest, TakenPortThrows) {
    test::TempHome home;
    auto config = std::make_shared<Config>();
    AppController controller(config);
    APIServer first(controller);
    // The first server takes whatever port is free and the second is then given that number, so
    // the clash is certain without relying on a fixed port.
    std::thread serving([&] { first.serve("127.0.0.1", 0); });
    ASSERT_TRUE(test::ApiFixture::eventually([&] { return first.port() != 0; }));
    APIServer second(controller);
    // Called on the test's own thread, where the exception can be caught; leaving the function of
    // a std::thread, it would end the process.
    EXPECT_THROW(second.serve("127.0.0.1", first.port()), std::system_error);
    // serve() blocks until it is told to stop, so joining first would wait for ever.
    first.stop();
    serving.join();
    controller.shutdown();
}

}  // namespace
}  // namespace qm
