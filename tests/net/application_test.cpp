/*
 * Checks how a request is turned into a route, a WebSocket route or a ready answer, without
 * opening a socket. Most tests build a Request by hand, pass it to Application::resolve and look
 * at which of the three is set; the flag given with it tells whether a WebSocket is asked for. The
 * shared fixture registers a few routes and mounts a second application under /obs. Path matching,
 * percent decoding and the CORS origin list are also tested on their own, and the last test runs a
 * route whose handler throws.
 */
#include "net/application.h"

#include "net/body_schema.h"
#include "net/cors.h"
#include "net/response.h"
#include "net/router.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

// An empty content type leaves the header out altogether, which is how the validation cases
// describe a request without one.
Request make_request(std::string method, std::string path, std::string body = "",
                     std::string content_type = "application/json") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    // Copied from the member, since the parameter has been moved from by now.
    request.target = request.path;
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.set("Content-Type", std::move(content_type));
    return request;
}

// Builds a handler that echoes its label, the path parameters and any mount prefix as JSON. The
// label is captured by value because the handler outlives this call.
Handler answer(std::string text) {
    return [text](const Request& r) {
        Json body{{"route", text}};
        for (const auto& [k, v] : r.params) body[k] = v;
        if (!r.root_path.empty()) body["root_path"] = r.root_path;
        return json_response(body);
    };
}

TEST(MatchPathTest, PatternsAndParameters) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
        const char* param;  // value of {p} when it matches
    };
    // A parameter stands for exactly one non-empty segment: "/a/{p}/c" against "/a/b/c" gives p =
    // "b", while "/fonts/" has nothing to fill it and "/fonts/a/b" has one segment too many. A
    // trailing slash makes a different path.
    const Case cases[] = {
        {"/api/status", "/api/status", true, nullptr},
        {"/api/status", "/api/status/", false, nullptr},
        {"/api/status", "/api", false, nullptr},
        {"/", "/", true, nullptr},
        {"/", "/x", false, nullptr},
        {"/fonts/{p}", "/fonts/Title.TTF", true, "Title.TTF"},
        {"/fonts/{p}", "/fonts/", false, nullptr},
        {"/fonts/{p}", "/fonts/a/b", false, nullptr},
        {"/fonts/{p}", "/fonts", false, nullptr},
        {"/a/{p}/c", "/a/b/c", true, "b"},
    };
    for (const auto& c : cases) {
        // A fresh map for each case, so that a value from an earlier match cannot satisfy a later
        // check.
        std::map<std::string, std::string> params;
        EXPECT_EQ(match_path(c.pattern, c.path, params), c.matches) << c.pattern << " " << c.path;
        if (c.param) {
            EXPECT_EQ(params["p"], c.param);
        }
    }
}

TEST(PercentDecodeTest, DecodesValidEscapesOnly) {
    EXPECT_EQ(percent_decode("/fonts/My%20Font.ttf"), "/fonts/My Font.ttf");
    EXPECT_EQ(percent_decode("/a%2Fb"), "/a/b");
    // "%zz" has no hex digits and "%4" ends too early; both stay as they are and the rest of the
    // text is kept.
    EXPECT_EQ(percent_decode("/bad%zz%4"), "/bad%zz%4");
}

class ApplicationTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture on a new Application, so a guard set in one test does
    // not reach another. /items is registered for two methods and takes a body only for POST.
    void SetUp() override {
        app.add(Route{
            .method = "GET",
            .path = "/items",
            .name = "list",
            .handler = answer("list"),
        });
        app.add(Route{
            .method = "POST",
            .path = "/items",
            .name = "create",
            .body = BodySchema{"ItemBody",
                               {{"name", JsonType::string, ""}, {"tags", JsonType::object, ""}}},
            .handler = answer("create"),
        });
        app.add(Route{
            .method = "GET",
            .path = "/items/{id}",
            .name = "get",
            .handler = answer("get"),
        });
        app.add_websocket(WebSocketRoute{.path = "/ws", .name = "feed"});
        // Its paths are written relative to the mount point: "/fonts/{font_file}" here is reached
        // as /obs/fonts/A.ttf. Both applications have a "/ws", and the different route names show
        // which one was chosen.
        auto sub = std::make_shared<Application>();
        sub->add(Route{
            .method = "GET",
            .path = "/",
            .name = "page",
            .handler = answer("page"),
        });
        sub->add(Route{
            .method = "GET",
            .path = "/fonts/{font_file}",
            .name = "font",
            .handler = answer("font"),
        });
        sub->add_websocket(WebSocketRoute{.path = "/ws", .name = "sub_feed"});
        app.mount("/obs", sub);
    }

    Application app{"Test", "1.0"};
};

TEST_F(ApplicationTest, RoutesByMethodAndPath) {
    auto r = app.resolve(make_request("GET", "/items/42"), false);
    ASSERT_TRUE(r.route);
    EXPECT_EQ(r.route->name, "get");
    EXPECT_EQ(r.request.params.at("id"), "42");
    // No route is registered for HEAD; the GET route of the same path takes it.
    EXPECT_EQ(app.resolve(make_request("HEAD", "/items"), false).route->name, "list");
}

TEST_F(ApplicationTest, UnknownPathIs404AndWrongMethodIs405WithDetail) {
    auto missing = app.resolve(make_request("GET", "/nothing"), false);
    ASSERT_TRUE(missing.answer);
    EXPECT_EQ(missing.answer->status, 404u);
    EXPECT_EQ(missing.answer->body, R"({"detail":"Not Found"})");

    // The path is known but not for this method, so the answer is 405 and Allow names the methods
    // registered for /items, in the order they were added.
    auto wrong = app.resolve(make_request("DELETE", "/items"), false);
    ASSERT_TRUE(wrong.answer);
    EXPECT_EQ(wrong.answer->status, 405u);
    EXPECT_EQ(wrong.answer->body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(wrong.answer->headers.get("Allow"), "GET, POST");

    // A WebSocket path asked over plain HTTP is not an HTTP route.
    EXPECT_EQ(app.resolve(make_request("GET", "/ws"), false).answer->status, 404u);
}

TEST_F(ApplicationTest, BodyValidationFaults) {
    struct Case {
        const char* body;
        const char* content_type;
        const char* expected_detail;  // the JSON of the detail list
    };
    // The cases follow a body through its checks: present, declared as JSON, parseable, an object,
    // and then its fields. A fault in an early check is reported alone, but faults in fields are
    // collected: "{}" reports both missing fields, and a wrong type also returns the offending
    // input.
    const Case cases[] = {
        {"", "application/json", R"([{"type":"missing","loc":["body"],"msg":"Field required"}])"},
        {R"({"name":"a","tags":{}})", "text/plain",
         R"([{"type":"content_type","loc":["body"],"msg":"Content-Type must be application/json"}])"},
        {R"({"name":"a","tags":{}})", "",
         R"([{"type":"content_type","loc":["body"],"msg":"Content-Type must be application/json"}])"},
        {"{not json", "application/json",
         R"([{"type":"json_invalid","loc":["body"],"msg":"JSON decode error"}])"},
        {"[1]", "application/json",
         R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}])"},
        {"{}", "application/json",
         R"([{"type":"missing","loc":["body","name"],"msg":"Field required"},{"type":"missing","loc":["body","tags"],"msg":"Field required"}])"},
        {R"({"name":3,"tags":[]})", "application/json",
         R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":3},{"type":"dict_type","loc":["body","tags"],"msg":"Input should be a valid dictionary","input":[]}])"},
    };
    for (const auto& c : cases) {
        auto r = app.resolve(make_request("POST", "/items", c.body, c.content_type), false);
        ASSERT_TRUE(r.answer) << c.body;
        EXPECT_EQ(r.answer->status, 422u) << c.body;
        // Only the list under "detail" is compared, as compact text, so the order of the faults
        // and of their members counts too.
        EXPECT_EQ(Json::parse(r.answer->body).at("detail").dump(), c.expected_detail) << c.body;
    }
    // A charset parameter does not spoil the content type, and a member the schema does not name
    // is accepted. The parsed body is then available in request.json.
    auto ok = app.resolve(
        make_request("POST", "/items", R"({"name":"a","tags":{"x":1},"extra":true})",
                     "application/json; charset=utf-8"),
        false);
    ASSERT_TRUE(ok.route);
    EXPECT_EQ(ok.request.json.at("name"), "a");
}

TEST_F(ApplicationTest, MountStripsPrefixRedirectsBareAndKeepsRootPath) {
    // The sub-application sees "/" as its path, while the removed prefix is kept in root_path.
    auto page = app.resolve(make_request("GET", "/obs/"), false);
    ASSERT_TRUE(page.route);
    EXPECT_EQ(page.route->name, "page");
    EXPECT_EQ(page.request.path, "/");
    EXPECT_EQ(page.request.root_path, "/obs");

    auto font = app.resolve(make_request("GET", "/obs/fonts/A.ttf"), false);
    ASSERT_TRUE(font.route);
    EXPECT_EQ(font.request.params.at("font_file"), "A.ttf");

    auto bare = app.resolve(make_request("GET", "/obs"), false);
    ASSERT_TRUE(bare.answer);
    // The bare mount point is redirected to the form with a slash, not served directly.
    EXPECT_EQ(bare.answer->status, 307u);
    EXPECT_EQ(bare.answer->headers.get("Location"), "/obs/");

    // The flag is true here, so the mounted application's WebSocket routes are searched and not
    // its pages.
    auto feed = app.resolve(make_request("GET", "/obs/ws"), true);
    ASSERT_TRUE(feed.websocket);
    EXPECT_EQ(feed.websocket->name, "sub_feed");
    EXPECT_EQ(app.resolve(make_request("GET", "/obs/nothing"), false).answer->status, 404u);
    // "/observe" begins with the same letters as the mount, but the prefix only counts when a
    // whole segment matches.
    EXPECT_EQ(app.resolve(make_request("GET", "/observe"), false).answer->status, 404u);
}

TEST_F(ApplicationTest, GuardRunsBeforeEverything) {
    // An answer returned by the guard ends the resolution, and nullopt lets the request go on.
    app.set_guard([](const Request& r) -> std::optional<Response> {
        if (r.header("Host") == "evil.example") return detail_response(400, "Invalid host header");
        return std::nullopt;
    });
    auto request = make_request("GET", "/nothing");
    request.headers.set("Host", "evil.example");
    // The path is unknown, so without the guard this would be 404. Getting 400 shows that the
    // guard answered first; the same path with an accepted host gives the 404 again.
    EXPECT_EQ(app.resolve(request, false).answer->status, 400u);
    request.headers.set("Host", "127.0.0.1:9");
    EXPECT_EQ(app.resolve(request, false).answer->status, 404u);
}

TEST(CorsPolicyTest, ListFromTextAndDefaults) {
    // Spaces around an entry and a slash at its end are removed, and empty entries are dropped, so
    // this text with its two trailing commas gives two origins.
    auto policy = CorsPolicy::from_list(" http://a.test , tauri://localhost/,,");
    EXPECT_EQ(policy.origins(), (std::vector<std::string>{"http://a.test", "tauri://localhost"}));
    EXPECT_TRUE(policy.is_allowed("http://a.test"));
    EXPECT_FALSE(policy.is_allowed("http://b.test"));
    EXPECT_TRUE(CorsPolicy::from_list("*").is_allowed("http://anything"));
    EXPECT_TRUE(CorsPolicy::from_list("").origins().empty());

    ::unsetenv(CorsPolicy::kEnvironmentVariable);
    EXPECT_TRUE(CorsPolicy::from_environment().is_allowed("tauri://localhost"));
    ::setenv(CorsPolicy::kEnvironmentVariable, "http://x.test", 1);
    EXPECT_TRUE(CorsPolicy::from_environment().is_allowed("http://x.test"));
    EXPECT_FALSE(CorsPolicy::from_environment().is_allowed("tauri://localhost"));
    ::unsetenv(CorsPolicy::kEnvironmentVariable);
}

TEST(CorsPolicyTest, PreflightAndSimpleRequests) {
    Application app;
    app.set_cors(CorsPolicy::from_list("http://front.test"));
    app.add(Route{
        .method = "PUT",
        .path = "/x",
        .name = "x",
        .handler = answer("x"),
    });

    // A preflight has no body, so the content type is left out as well.
    auto preflight = make_request("OPTIONS", "/x", "", "");
    preflight.headers.set("Origin", "http://front.test");
    preflight.headers.set("Access-Control-Request-Method", "PUT");
    preflight.headers.set("Access-Control-Request-Headers", "content-type,x-custom");
    // No OPTIONS route exists for /x; the CORS policy answers the preflight itself.
    auto allowed = app.resolve(preflight, false);
    ASSERT_TRUE(allowed.answer);
    EXPECT_EQ(allowed.answer->status, 200u);
    const auto& h = allowed.answer->headers;
    EXPECT_EQ(h.get("Access-Control-Allow-Origin"), "http://front.test");
    EXPECT_EQ(h.get("Access-Control-Allow-Credentials"), "true");
    // The headers asked for are returned as they came, including a custom one.
    EXPECT_EQ(h.get("Access-Control-Allow-Headers"), "content-type,x-custom");
    EXPECT_NE(h.get("Access-Control-Allow-Methods")->find("PUT"), std::string::npos);

    preflight.headers.set("Origin", "http://evil.test");
    auto refused = app.resolve(preflight, false);
    EXPECT_EQ(refused.answer->status, 400u);
    // The refusal carries no allowed origin, so a browser does not go on to send the real request.
    EXPECT_FALSE(refused.answer->headers.get("Access-Control-Allow-Origin"));

    auto simple = make_request("PUT", "/x");
    simple.headers.set("Origin", "http://front.test");
    Response response = json_response(Json::object());
    // For an ordinary request the header is added to a response that already exists. A foreign
    // origin merely gets no header here; the response itself is not replaced by a refusal.
    app.finish(simple, response);
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "http://front.test");
    simple.headers.set("Origin", "http://evil.test");
    Response other = json_response(Json::object());
    app.finish(simple, other);
    EXPECT_FALSE(other.headers.get("Access-Control-Allow-Origin"));
}

TEST(ApplicationRunTest, EscapingFailureIsGeneric500) {
    Route route{"GET", "/boom", "boom", RunsOn::loop, std::nullopt,
                [](const Request&) -> Response { throw std::runtime_error("broken"); }, "", {}};
    // The exception must not leave run(). It becomes a fixed text, and its own message, "broken",
    // does not reach the client.
    Response response = Application::run(route, make_request("GET", "/boom"));
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "Internal Server Error");
}

}  // namespace
}  // namespace qm::net
