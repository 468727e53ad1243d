// PUT /api/config against the settings catalogue: refusals save nothing, unknown keys are
// kept and named, the tree read back passes, and every form of a 422 is documented.
#include "backend/api_server.h"

#include "api_fixture.h"
#include "support/files.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;
using SettingsCheckApi = test::ApiFixture;

// Either message may come with a 200, depending on whether the update makes the engine reload, so
// the tests accept both.
const std::vector<std::string> kAppliedMessages = {"Settings applied successfully.",
                                                   "Settings applied. Engine reloading with new model/device."};

// The settings inside may be nested objects or dotted keys: {"display": {"font_size": 20}} and
// {"display.font_size": 21} reach the same setting.
Json body(Json settings) { return Json{{"settings", std::move(settings)}}; }

TEST_F(SettingsCheckApi, RefusedUpdatesAnswer422NamingTheKeyAndSaveNothing) {
    struct Case {
        Json settings;
        std::string named;  // the detail names it
    };
    // The first two rows put a valid user.name ahead of the faulty key, so saving the good part of
    // an update would show in the comparisons after the loop. The others cover an unlisted device,
    // a malformed address, a fraction for a whole number, a scalar for a section, a number far out
    // of range, an empty list entry and an unknown provider.
    const std::vector<Case> cases = {
        {Json{{"user.name", "Bob"}, {"dispaly", Json{{"font_size", 20}}}}, "'dispaly'"},
        {Json{{"user.name", "Bob"}, {"display", Json{{"font_size", "huge"}}}}, "display.font_size"},
        {Json{{"audio", Json{{"input_device", "nonexistent mic"}}}}, "audio.input_device"},
        {Json{{"remote.deepgram_url", "not a url"}}, "remote.deepgram_url"},
        {Json{{"obs", Json{{"captions", true}, {"lines", 2.5}}}}, "obs.lines"},
        {Json{{"obs", "on"}}, "obs must be an object"},
        {Json{{"obs.clear_after", 1e300}}, "obs.clear_after"},
        {Json{{"vocabulary", Json{{"blocked", Json::array({""})}}}}, "vocabulary.blocked"},
        {Json{{"translation", Json{{"provider", "babel"}}}}, "translation.provider"},
    };
    // The file and the tree in memory are held separately, since a refusal could leave one intact
    // and change the other. Both are compared once, after all the cases have run.
    const std::string file_before = test::read_all(config->config_path());
    const Json tree_before = config->config();
    for (const auto& c : cases) {
        const auto answer = send("PUT", "/api/config", body(c.settings).dump());
        EXPECT_EQ(answer.status, 422u) << c.settings.dump();
        const Json detail = answer.json().at("detail");
        // A 422 also has a form whose detail is not a string, and get<std::string>() would throw
        // on it, so the type is asserted first.
        ASSERT_TRUE(detail.is_string()) << answer.body;
        EXPECT_NE(detail.get<std::string>().find(c.named), std::string::npos) << detail;
    }
    EXPECT_EQ(test::read_all(config->config_path()), file_before);
    EXPECT_EQ(config->config(), tree_before);
}

TEST_F(SettingsCheckApi, UnknownKeysAreKeptAndNamedAfterTheMessage) {
    auto answer = send("PUT", "/api/config",
                       body(Json{{"display", Json{{"font_size", 20}, {"zoom", 2}}}, {"user.avatar", "a.png"}}).dump());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const std::string message = answer.json().at("message");
    // The sentence opens with a space because it is appended to the ordinary message. It names
    // nested and dotted keys alike by their dotted path, and leaves out display.font_size, which
    // is known.
    const std::string sentence = " Kept, though this version reads no such setting: display.zoom, user.avatar.";
    // Guards the unsigned subtractions below: with a shorter message they would wrap round, and
    // the second substr would throw instead of failing the test.
    ASSERT_GT(message.size(), sentence.size());
    EXPECT_NE(std::find(kAppliedMessages.begin(), kAppliedMessages.end(),
                        message.substr(0, message.size() - sentence.size())),
              kAppliedMessages.end())
        << message;
    EXPECT_EQ(message.substr(message.size() - sentence.size()), sentence);
    EXPECT_EQ(config->get("display.zoom"), 2);
    EXPECT_EQ(config->get("user.avatar"), "a.png");
    EXPECT_EQ(config->get("display.font_size"), 20);

    // display.zoom is still in the tree from the first update, but this request does not carry it,
    // so the message must equal one of the two exactly, with no sentence after it.
    answer = send("PUT", "/api/config", body(Json{{"display.font_size", 21}}).dump());
    EXPECT_NE(std::find(kAppliedMessages.begin(), kAppliedMessages.end(), answer.json().at("message")),
              kAppliedMessages.end())
        << answer.body;
}

// The front end reads the tree and sends it back whole: that passes, also with a value a hand
// edit left that would now be refused, which stays as it is.
TEST_F(SettingsCheckApi, TheTreeSentBackPassesAsItIs) {
    // Written straight into the configuration, past the check of the API, as a hand edit would be.
    config->set("obs.lines", 9);
    // A section the catalogue does not know. It passes below because the tree already holds it,
    // whereas 'dispaly' sent as something new is refused.
    config->set("my_frontend", Json{{"pane", "left"}});
    Json tree = get("/api/config").json();
    auto answer = send("PUT", "/api/config", body(tree).dump());
    EXPECT_EQ(answer.status, 200u) << answer.body;
    tree["display"]["font_size"] = 18;
    answer = send("PUT", "/api/config", body(tree).dump());
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(config->get("display.font_size"), 18);
    EXPECT_EQ(config->get("obs.lines"), 9);
    // 8 differs from the stored 9, so it is checked and refused. That shows the 9 passed only
    // because it was unchanged, not because the range allows it.
    tree["obs"]["lines"] = 8;
    EXPECT_EQ(send("PUT", "/api/config", body(tree).dump()).status, 422u);
}

TEST_F(SettingsCheckApi, AnInputDeviceIndexMustBeAListedInputDevice) {
    // PortAudio lists devices once per process; CTest runs each test in a process of its own.
    test::use_virtual_mic({"/dev/null"}, home.path() / "mic");  // inputs 1 and 2
    // 7 is beyond the devices the virtual microphone provides. The detail lists inputs only, so
    // device 0, an output, is missing from it and is refused as well.
    const auto missing = send("PUT", "/api/config", body(Json{{"audio.input_device", 7}}).dump());
    EXPECT_EQ(missing.status, 422u);
    EXPECT_EQ(missing.json().at("detail"),
              "audio.input_device takes \"default\" or the index of an input device; 7 is none of them "
              "(listed: 1 (virtual_mic), 2 (default))");
    EXPECT_EQ(send("PUT", "/api/config", body(Json{{"audio.input_device", 0}}).dump()).status, 422u);  // output only
    // An index may come as a number or as a string, and is stored in the form it was sent:
    // Json("2") does not equal Json(2), so a conversion on the way would fail the comparison.
    for (const Json& device : {Json(1), Json("2"), Json("default")}) {
        EXPECT_EQ(send("PUT", "/api/config", body(Json{{"audio.input_device", device}}).dump()).status, 200u)
            << device;
        EXPECT_EQ(config->get("audio.input_device"), device);
    }
}

// Enough of JSON Schema for the documented answers: type, properties, items, oneOf.
bool matches(const Json& value, const Json& schema) {
    // oneOf needs exactly one match, so every option is counted instead of stopping at the first.
    // Keywords beside oneOf are not read, because the function returns here.
    if (schema.contains("oneOf")) {
        int matched = 0;
        for (const auto& option : schema["oneOf"]) matched += matches(value, option) ? 1 : 0;
        return matched == 1;
    }
    if (schema.contains("type")) {
        const std::string type = schema["type"];
        // A type not listed here, such as "number" or "null", leaves ok false, so the value does
        // not match.
        const bool ok = (type == "string" && value.is_string()) || (type == "array" && value.is_array()) ||
                        (type == "object" && value.is_object()) || (type == "integer" && value.is_number_integer()) ||
                        (type == "boolean" && value.is_boolean());
        if (!ok) return false;
    }
    // contains() is false on anything but an object, so a schema with required names also refuses
    // arrays and scalars.
    if (schema.contains("required"))
        for (const auto& name : schema["required"])
            if (!value.contains(name.get<std::string>())) return false;
    // Listed members are checked only where the value has them, and members the schema does not
    // list are ignored.
    if (value.is_object() && schema.contains("properties"))
        for (const auto& [name, member] : schema["properties"].items())
            if (value.contains(name) && !matches(value[name], member)) return false;
    if (value.is_array() && schema.contains("items"))
        for (const auto& element : value)
            if (!matches(element, schema["items"])) return false;
    // Keywords not read above restrict nothing, so an empty schema matches every value.
    return true;
}

// A client generated from /openapi.json reads both forms of the settings update's 422, and
// every account route documents the account server's refusals passed through.
TEST_F(SettingsCheckApi, EveryFormOfA422AndEveryAccountRefusalIsDocumented) {
    const Json document = get("/openapi.json").json();
    // A reference into document, which therefore has to stay alive as long as schema is used.
    const Json& schema =
        document.at("paths").at("/api/config").at("put").at("responses").at("422").at("content").at("application/json").at(
            "schema");
    // The first three requests fail on the shape of the body: settings is not an object, is
    // absent, or the body is an array. The last two are well formed and fail on the settings
    // themselves, which gives the other form of detail.
    for (const std::string& request : {std::string(R"({"settings": 5})"), std::string(R"({})"), std::string("[1]"),
                                       body(Json{{"display.font_size", "huge"}}).dump(),
                                       body(Json{{"dispaly", Json{{"x", 1}}}}).dump()}) {
        const auto answer = send("PUT", "/api/config", request);
        ASSERT_EQ(answer.status, 422u) << request;
        EXPECT_TRUE(matches(answer.json(), schema)) << request << " answered " << answer.body;
    }
    // The counter-check: a schema loose enough to match everything would pass the loop above, but
    // must not accept a number as detail.
    EXPECT_FALSE(matches(Json{{"detail", 5}}, schema));

    for (const auto& [path, method] : {std::pair{"/api/login", "post"}, std::pair{"/api/register", "post"},
                                       std::pair{"/api/balance", "get"}}) {
        const Json& responses = document.at("paths").at(path).at(method).at("responses");
        // In OpenAPI, "default" stands for the statuses a route does not list by themselves, which
        // is where a refusal passed through belongs.
        ASSERT_TRUE(responses.contains("default")) << path;
        const Json& refusal = responses.at("default").at("content").at("application/json").at("schema");
        EXPECT_TRUE(matches(Json{{"detail", "Payment required"}}, refusal)) << path;
        // matches() ignores members the schema does not list, so the line above would pass even if
        // detail were undocumented. This asks for it by name.
        EXPECT_TRUE(refusal.at("properties").contains("detail")) << path;
    }
}

}  // namespace
}  // namespace qm
