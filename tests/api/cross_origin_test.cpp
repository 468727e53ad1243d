// Requests that a web page of another origin makes the user's browser send, through every
// kind of route of the control API (the /obs mount included) and the display's feed: each
// is refused before it acts, while the front end's origins, the server's own pages and
// clients that send no Origin keep working.
#include "backend/api_server.h"

#include "api_fixture.h"
#include "display/transcription_web_server.h"
#include "support/display_server_fixture.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

using test::http_request;
using test::HttpAnswer;
using Json = nlohmann::ordered_json;

// Fixture for requests that carry different Origin headers. It gives the controller a running
// display, a ready engine and three stored results, so that a start, a clear or a feed request
// would have something to act on. The tests then compare the state before and after, or check the
// answers.
class CrossOriginTest : public test::ApiFixture {
protected:
    void before_api() override {
        display = std::make_unique<test::RunningDisplay>();
        // The controller shares ownership of the display's server, and that is why TearDown has to
        // release this pointer as well as the fixture's own.
        controller->web_server = display->shared_server();
        controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
        controller->is_transcribing = true;  // results are only taken while transcribing
        // Exactly three results are stored. Later checks rely on that number: the "cleared":3
        // answer and the size of 3 after the preflights.
        for (const char* text : {"one", "two", "three"})
            controller->_on_final_transcription(TranscriptionResult::make(text, true, "Ann", at(12, 0, 5)));
        // Back to idle, so a test that sends /api/stop without starting first gets 400 from the
        // handler.
        controller->is_transcribing = false;
    }
    // The order matters: the base fixture is torn down while the display still exists, then the
    // controller lets go of the shared server, and only then is the running display destroyed.
    void TearDown() override {
        test::ApiFixture::TearDown();
        controller->web_server.reset();
        display.reset();
    }

    // What a request that acted would have changed.
    struct Observed {
        // Holds the transcript text, then "#" and the number of entries, so it ends in "#3" after
        // the setup. A change in the count shows even if the text came out the same.
        std::string transcript;
        std::string settings_file;
        bool transcribing = false;
        std::string state;
        bool saved_file = false;
        // The defaulted comparison covers each field, so a field added here joins the check as
        // soon as observe() fills it in.
        bool operator==(const Observed&) const = default;
    };
    // The initializers follow the field order of Observed and must be kept in step with it.
    // Settings are read back from the file on disk, not from the config object in memory.
    Observed observe() const {
        return {controller->get_transcriptions_text(true) + "#" +
                    std::to_string(controller->transcriptions.size()),
                test::read_all(config->config_path()), controller->is_transcribing.load(),
                controller->state(), std::filesystem::exists(save_target())};
    }
    // Lies in the test's temporary home and does not exist at the start, so its presence means a
    // save request was carried out.
    std::filesystem::path save_target() const { return home.path() / "pwned.txt"; }
    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<test::RunningDisplay> display;
};

struct Row {
    const char* method;
    const char* target;
    const char* content_type;  // "" sends none
    std::string body;
};

TEST_F(CrossOriginTest, ForeignOriginsAreRefusedBeforeAnyHandlerActs) {
    const std::string form = "path=%2Ftmp%2Fpwned.txt&text=x";
    const std::string save = Json{{"path", save_target().string()}, {"text", "x"}}.dump();
    const std::string settings = R"({"settings":{"user":{"name":"Mallory"},"display.max_lines":1}})";
    // Routes are repeated with different content types because browsers send form, multipart and
    // text/plain bodies across origins without a preflight. The unknown path and the DELETE row
    // must also give 403, not a routing error, which shows that the origin is checked first.
    const Row rows[] = {
        {"POST", "/api/clear", "", ""},
        {"POST", "/api/clear", "application/x-www-form-urlencoded", form},
        {"POST", "/api/clear", "multipart/form-data; boundary=b", "--b--\r\n"},
        {"POST", "/api/clear", "text/plain", "x"},
        {"POST", "/api/start", "", ""},
        {"POST", "/api/start", "application/x-www-form-urlencoded", form},
        {"POST", "/api/stop", "text/plain", ""},
        {"POST", "/api/reload-engine", "", ""},
        {"POST", "/api/save-file", "text/plain", save},
        {"POST", "/api/save-file", "application/json", save},
        {"PUT", "/api/config", "application/json", settings},
        {"PUT", "/api/config", "text/plain", settings},
        {"POST", "/api/skip-version", "text/plain", R"({"version":"9.9.9"})"},
        {"POST", "/api/login", "application/json", R"({"email":"a@b.c","password":"p"})"},
        {"GET", "/api/transcriptions", "", ""},
        {"GET", "/api/config", "", ""},
        {"GET", "/api/status", "", ""},
        {"GET", "/openapi.json", "", ""},
        {"GET", "/obs/", "", ""},
        {"GET", "/obs", "", ""},
        {"POST", "/obs/", "application/x-www-form-urlencoded", form},
        {"GET", "/api/nothing", "", ""},
        {"DELETE", "/api/status", "", ""},
        {"OPTIONS", "/api/clear", "", ""},  // no Access-Control-Request-Method: no preflight
    };
    const std::string p = std::to_string(port);
    const std::string foreign[] = {"https://evil.example", "null",
                                   "http://127.0.0.1:" + std::to_string(display->port()),
                                   "http://localhost:" + p, "https://127.0.0.1:" + p};

    // Idle with a ready engine (a start would act), then transcribing (a stop would).
    for (const bool transcribing : {false, true}) {
        // Sent without an Origin header, so it passes the check and really starts transcribing for
        // the second round.
        if (transcribing) ASSERT_EQ(send("POST", "/api/start").status, 200u);
        // Taken once per round, after the start, and compared after each of the 24 x 5 = 120
        // requests.
        const Observed before = observe();
        ASSERT_EQ(before.transcribing, transcribing);
        for (const auto& row : rows) {
            for (const auto& origin : foreign) {
                test::HeaderPairs headers{{"Origin", origin}};
                if (*row.content_type) headers.emplace_back("Content-Type", row.content_type);
                const auto answer = send(row.method, row.target, row.body, headers);
                const std::string what = std::string(row.method) + " " + row.target + " " +
                                         row.content_type + " from " + origin;
                EXPECT_EQ(answer.status, 403u) << what;
                EXPECT_EQ(answer.body, R"({"detail":"Origin not allowed"})") << what;
                EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << what;
                // Stops at the first difference, since the snapshot is not renewed and each later
                // request would be blamed for the same change.
                ASSERT_TRUE(observe() == before) << what << " changed the state";
            }
        }
    }
}

TEST_F(CrossOriginTest, FrontEndOwnPagesAndOriginlessClientsPass) {
    struct Pass {
        Row row;
        std::string origin;  // "" sends none
        // The handler's or router's own answer. A 400 or 404 counts as passing here, because an
        // origin refusal would be 403.
        unsigned status;
    };
    const std::string own = own_origin();
    // The last row spells the scheme in capitals, which must still match the server's own origin.
    const Pass passes[] = {
        {{"POST", "/api/stop", "", ""}, "", 400u},  // reached the handler: not transcribing
        {{"POST", "/api/stop", "", ""}, "tauri://localhost", 400u},
        {{"GET", "/api/transcriptions", "", ""}, "http://localhost:1420", 200u},
        {{"GET", "/obs/", "", ""}, own, 200u},
        {{"GET", "/obs/fonts/none.ttf", "", ""}, own, 404u},
        {{"GET", "/api/status", "", ""}, "HTTP://127.0.0.1:" + std::to_string(port), 200u},
    };
    for (const auto& pass : passes) {
        test::HeaderPairs headers;
        if (!pass.origin.empty()) headers.emplace_back("Origin", pass.origin);
        const auto answer = send(pass.row.method, pass.row.target, pass.row.body, headers);
        EXPECT_EQ(answer.status, pass.status) << pass.row.target << " from " << pass.origin;
    }
    EXPECT_EQ(get("/api/version", {{"Origin", "tauri://localhost"}}).header("Access-Control-Allow-Origin"),
              "tauri://localhost");

    // A page of this server acts as before: a form POST from /obs/ clears the transcript.
    const auto cleared = send("POST", "/api/clear", "a=b",
                              {{"Origin", own}, {"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(cleared.status, 200u);
    EXPECT_EQ(cleared.body, R"({"status":"ok","cleared":3})");
}

// With Access-Control-Request-Method present, an OPTIONS request is answered as a preflight: a
// foreign origin gets 400 and a plain text body, not the 403 JSON that other requests get.
TEST_F(CrossOriginTest, PreflightsAnswerAsBefore) {
    for (const char* origin : {"https://evil.example", "null"}) {
        const auto refused = send("OPTIONS", "/api/clear", "",
                                  {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(refused.status, 400u) << origin;
        EXPECT_EQ(refused.body, "Disallowed CORS origin") << origin;
        EXPECT_FALSE(refused.header("Access-Control-Allow-Origin")) << origin;
    }
    const auto granted = send("OPTIONS", "/obs/", "",
                              {{"Origin", "tauri://localhost"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(granted.status, 200u);
    EXPECT_EQ(granted.header("Access-Control-Allow-Origin"), "tauri://localhost");
    // Still three entries, so the preflights for /api/clear did not run the clear itself.
    EXPECT_EQ(controller->transcriptions.size(), 3u);
}

TEST_F(CrossOriginTest, FeedsAndControlChannelAcceptOnlyTheirOwnOrListedOrigins) {
    const auto control = port;
    const auto shown = static_cast<unsigned short>(display->port());
    // Each server's own origin is foreign to the other's feed, so both are tried in both
    // directions: api_origin is refused on the display's /ws but accepted on /obs/ws.
    const std::string api_origin = own_origin();
    const std::string display_origin = "http://127.0.0.1:" + std::to_string(shown);
    struct Upgrade {
        unsigned short port;
        const char* path;
        std::string origin;  // "" sends none
        bool accepted;
    };
    // Refused rows must all stand before the accepted ones, because the connection counts are
    // checked once, at the first accepted row. A refused row placed later would miss that check.
    const Upgrade upgrades[] = {
        {shown, "/ws", "https://evil.example", false},
        {shown, "/ws", "null", false},
        {shown, "/ws", api_origin, false},
        {shown, "/ws", "http://localhost:" + std::to_string(shown), false},
        {control, "/obs/ws", "https://evil.example", false},
        {control, "/obs/ws", "null", false},
        {control, "/obs/ws", display_origin, false},
        {control, "/ws/control", "https://evil.example", false},
        {control, "/ws/control", "null", false},
        {shown, "/ws", "", true},
        {shown, "/ws", display_origin, true},
        {shown, "/ws", "tauri://localhost", true},
        {control, "/obs/ws", "", true},
        {control, "/obs/ws", api_origin, true},
        {control, "/obs/ws", "tauri://localhost", true},
        {control, "/ws/control", "", true},
        {control, "/ws/control", "tauri://localhost", true},
        {control, "/ws/control", api_origin, true},  // the control page served on this port
    };
    bool refusals_done = false;
    for (const auto& upgrade : upgrades) {
        const std::string what = std::to_string(upgrade.port) + upgrade.path + " from " + upgrade.origin;
        if (upgrade.accepted && !refusals_done) {
            refusals_done = true;
            // No accepted client has connected yet, so any count above zero must come from an
            // upgrade that was answered with a refusal but still registered.
            EXPECT_EQ(display->connection_count(), 0u) << "a refused upgrade joined the feed";
            EXPECT_EQ(api->control_connection_count(), 0u) << "a refused upgrade joined the control channel";
        }
        test::HeaderPairs headers;
        if (!upgrade.origin.empty()) headers.emplace_back("Origin", upgrade.origin);
        test::WsTestClient client;
        EXPECT_EQ(client.connect(upgrade.port, upgrade.path, headers), upgrade.accepted) << what;
        if (!upgrade.accepted) EXPECT_EQ(client.refused_status(), 403u) << what;
        client.close();
    }
}

}  // namespace
}  // namespace qm
