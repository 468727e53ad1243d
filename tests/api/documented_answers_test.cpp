/*
 * Holds the API's live answers against the OpenAPI document that the same server publishes. Both
 * tests fetch /openapi.json once, make requests, look up the entry for the path, method and status
 * that came back, and walk the JSON body and its schema together. The first test covers routes
 * that the server answers by itself, in an order that matters because calls change the state later
 * ones see. The second checks that refusals are documented throughout, then plays different
 * answers of a fake account server through the account routes. An empty string from the comparison
 * means agreement, so a failure prints the place and kind of difference.
 */
#include "backend/api_server.h"

#include "api_fixture.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;
using ApiDocumentedAnswers = test::ApiFixture;

// The value 5 is both an "integer" and a "number", while 5.0 is only a "number". A type name not
// listed here matches nothing, so a misspelt type in the document surfaces as a mismatch.
bool has_type(const Json& value, const std::string& type) {
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "null") return value.is_null();
    return false;
}

// Empty when `value` has the type of `schema` and, for a documented object, exactly its
// members in its order; otherwise where and how they differ.
std::string mismatch(const Json& value, const Json& schema, const std::string& where) {
    // A schema that names no type accepts a value of any type; the first test therefore insists on
    // a type at the top level before it compares.
    if (schema.contains("type")) {
        const Json& types = schema["type"];
        bool matched = false;
        // Handles both spellings of a type: "string" is wrapped into ["string"], while a list such
        // as ["string","null"] is used as it is, and one match is enough.
        for (const auto& type : types.is_array() ? types : Json::array({types}))
            matched = matched || has_type(value, type.get<std::string>());
        if (!matched) return where + ": " + value.dump() + " is not of type " + types.dump();
    }
    // Looks at the value as well as the schema, so a null allowed by ["object","null"] is not
    // searched for members.
    if (value.is_object() && schema.contains("properties")) {
        std::vector<std::string> documented, answered;
        for (const auto& [name, member] : schema["properties"].items()) documented.push_back(name);
        for (const auto& [name, member] : value.items()) answered.push_back(name);
        // Compares names and order at once: documented ["a","b"] against answered ["b","a"] fails,
        // as does a missing or extra member. This works because ordered_json keeps members in the
        // order they were written.
        if (documented != answered) {
            return where + ": members " + Json(answered).dump() + ", documented " +
                   Json(documented).dump();
        }
        for (const auto& [name, member] : schema["properties"].items()) {
            // Indexing a const JSON object with an absent key is undefined behaviour; the equality
            // check above guarantees that each name exists. The path grows with each level, so a
            // fault deep inside reads like "/api/x.list[2].name".
            auto fault = mismatch(value[name], member, where + "." + name);
            if (!fault.empty()) return fault;
        }
    }
    if (value.is_array() && schema.contains("items")) {
        // Each element is checked against the one item schema. An empty array passes without
        // testing anything, so a list needs an entry to be covered.
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto fault = mismatch(value[i], schema["items"], where + "[" + std::to_string(i) + "]");
            if (!fault.empty()) return fault;
        }
    }
    return {};
}

// The schema itself, or the one of components/schemas that it refers to.
const Json& resolved(const Json& document, const Json& schema) {
    // Returns a reference into one of the arguments, so the document must outlive the result.
    if (!schema.contains("$ref")) return schema;
    const std::string ref = schema["$ref"];
    // Keeps what follows the last slash: "#/components/schemas/Status" gives "Status". An unknown
    // name makes at() throw, which fails the test.
    return document.at("components").at("schemas").at(ref.substr(ref.rfind('/') + 1));
}

struct Call {
    std::string method;
    // May carry a query string, which is cut off before the path is looked up in the document.
    std::string path;
    std::string body;
};

// Every route whose answer does not depend on an outside peer, called live, answers with
// the members and types that /openapi.json documents for the status it answers with; both
// the refusal and the success of an action are covered.
TEST_F(ApiDocumentedAnswers, LiveAnswersMatchTheirDocumentedSchemas) {
    // Appended directly to the list, so the controller need not be transcribing; it gives the
    // transcript and export routes one real entry to answer with.
    controller->transcriptions.append(TranscriptionResult::make("hello", true, "Ann"));
    const auto file = (std::filesystem::path(std::getenv("HOME")) / "saved.txt").string();
    // The order is part of the test. The first save writes the file, so the next path, which
    // treats that file as a directory, cannot be created. The clear comes last because the
    // transcript and export calls need the entry.
    const std::vector<Call> calls = {
        {"GET", "/api/status", ""},
        {"GET", "/api/version", ""},
        {"GET", "/api/transcriptions", ""},
        {"GET", "/api/config", ""},
        {"GET", "/api/audio-devices", ""},
        {"GET", "/api/compute-devices", ""},
        {"POST", "/api/start", ""},  // refused: the engine is not ready
        {"POST", "/api/stop", ""},   // refused: not transcribing
        {"POST", "/api/save-file", Json{{"path", file}, {"text", "x"}}.dump()},
        {"POST", "/api/save-file", Json{{"path", file + "/no/such/dir"}, {"text", "x"}}.dump()},
        {"POST", "/api/save-file", Json{{"path", file}, {"text", "x"}, {"format", "vtt"}}.dump()},
        {"POST", "/api/save-file", Json{{"path", file}, {"text", "x"}, {"format", "doc"}}.dump()},
        {"GET", "/api/transcriptions/export?format=srt", ""},
        {"GET", "/api/transcriptions/export?format=vtt&recording=all", ""},
        {"GET", "/api/transcriptions/export?format=txt&recording=1", ""},  // no recording 1
        {"GET", "/api/transcriptions/export?format=doc", ""},
        {"PUT", "/api/config", R"({"settings": {"display.max_lines": 5}})"},
        {"POST", "/api/skip-version", R"({"version": "9.9.9"})"},
        {"POST", "/api/clear", ""},
    };
    const Json document = get("/openapi.json").json();
    for (const auto& call : calls) {
        const auto answer = send(call.method, call.path, call.body);
        // OpenAPI writes its method keys in lower case; GET, PUT and POST are the only methods in
        // the list above.
        const std::string method = call.method == "GET" ? "get" : call.method == "PUT" ? "put" : "post";
        // Without a "?" find() returns npos, and substr then keeps the whole path.
        const std::string path = call.path.substr(0, call.path.find('?'));
        const Json& responses = document.at("paths").at(path).at(method).at("responses");
        const std::string status = std::to_string(answer.status);
        // Fatal, since the lookup of the same status just below would otherwise throw.
        ASSERT_TRUE(responses.contains(status))
            << call.method << " " << call.path << " answered undocumented " << status;
        const Json& content = responses.at(status).at("content");
        // A file answer (the caption export): its media type is one of those documented.
        const std::string content_type = answer.header("Content-Type").value_or("");
        // Drops parameters: "text/vtt; charset=utf-8" becomes "text/vtt", the form in which the
        // document lists media types.
        const std::string media_type = content_type.substr(0, content_type.find(';'));
        if (media_type != "application/json") {
            EXPECT_TRUE(content.contains(media_type)) << call.path << " answered undocumented " << media_type;
            continue;
        }
        const Json& schema = resolved(document, content.at("application/json").at("schema"));
        ASSERT_TRUE(schema.contains("type")) << call.path << " documents no schema for " << status;
        EXPECT_EQ(mismatch(answer.json(), schema, call.path), "") << call.method << " " << status;
    }
}

// The documented answer for a status: its own entry, or "default" when it has none.
const Json* documented(const Json& responses, unsigned status) {
    // The exact status wins over "default". The pointer leads into the given responses, so it is
    // valid only as long as they are; null means that neither entry exists.
    const std::string key = std::to_string(status);
    if (responses.contains(key)) return &responses.at(key);
    if (responses.contains("default")) return &responses.at("default");
    return nullptr;
}

// Refusals that come before any handler are documented on every route they can reach, and
// the account routes' answers, whatever their peer sends, are found under their status (or
// "default") with the schema given there.
TEST_F(ApiDocumentedAnswers, RefusalsAndAccountAnswersAreDocumented) {
    const Json document = get("/openapi.json").json();
    for (const auto& [path, operations] : document.at("paths").items()) {
        for (const auto& [method, operation] : operations.items()) {
            const Json& responses = operation.at("responses");
            // 400 and 403 are what a foreign Host and a foreign Origin get at the end of this
            // test, whichever route they ask for.
            for (const char* status : {"400", "403"})
                EXPECT_TRUE(responses.contains(status)) << method << " " << path << " " << status;
            if (operation.contains("requestBody")) {
                EXPECT_TRUE(responses.contains("413")) << method << " " << path;
                EXPECT_TRUE(responses.contains("422")) << method << " " << path;
            }
        }
    }

    test::FakeHttpServer elsewhere;
    // Declared before the server whose handler refers to it, so it is destroyed after that server.
    // Assigning to it changes what the account server answers from then on.
    test::ScriptedResponse scripted;
    test::FakeHttpServer account([&](const test::RecordedRequest&) { return scripted; });
    // /api/balance is a GET without a body, so its server address and token come from the
    // settings; the login and register bodies carry the address themselves.
    config->set("remote.server_url", account.base_url());
    config->set("remote.auth_token", "t");
    test::ScriptedResponse redirect{307, ""};
    redirect.headers = {{"Location", elsewhere.base_url()}};
    // Nine answers through three routes make 27 calls. They include fields of unexpected types, an
    // array in place of an object, statuses without a body, a redirect and text that is not JSON.
    const std::vector<test::ScriptedResponse> peer_answers{
        {200, R"({"token":"tok","user":1})"}, {201, R"([1,"two"])"}, {200, R"({"token":7})"},
        {401, R"({"error":"no"})"}, {429, "slow down", "text/plain"}, {204, ""}, {304, ""},
        redirect, {200, "not json", "text/plain"},
    };
    const std::string credentials =
        Json{{"email", "a@b.c"}, {"password", "pw"}, {"server_url", account.base_url()}}.dump();
    for (const auto& peer : peer_answers) {
        scripted = peer;
        for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"POST", "/api/login", credentials},
                 {"POST", "/api/register", credentials},
                 {"GET", "/api/balance", ""}}) {
            const auto answer = send(method, path, body);
            const std::string where = method + " " + path + " after " + std::to_string(peer.status);
            // Looked up by the status our API answered with, which need not be the one its peer
            // sent; the peer's status appears only in the failure text.
            const Json* entry = documented(
                document.at("paths").at(path).at(method == "GET" ? "get" : "post").at("responses"),
                answer.status);
            ASSERT_NE(entry, nullptr) << where << " answered undocumented " << answer.status;
            EXPECT_EQ(mismatch(answer.json(), entry->at("content").at("application/json").at("schema"), where),
                      "");
        }
    }

    const auto foreign_host = get("/api/status", {{"Host", "rebound.example"}});
    const auto foreign_origin = send("POST", "/api/clear", "", {{"Origin", "https://evil.example"}});
    // 17 MiB of spaces is not valid JSON either, so answering 413 and not 422 shows that the size
    // is judged before the content.
    const auto too_large = send("PUT", "/api/config", std::string(17 * 1024 * 1024, ' '));
    for (const auto& [answer, status] : {std::pair{foreign_host, 400u}, std::pair{foreign_origin, 403u},
                                         std::pair{too_large, 413u}}) {
        EXPECT_EQ(answer.status, status);
        EXPECT_TRUE(answer.json().at("detail").is_string()) << answer.body;
    }
}

}  // namespace
}  // namespace qm
