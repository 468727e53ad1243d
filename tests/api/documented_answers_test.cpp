#include "backend/api_server.h"

#include "api_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;
using ApiDocumentedAnswers = test::ApiFixture;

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
    if (schema.contains("type")) {
        const Json& types = schema["type"];
        bool matched = false;
        for (const auto& type : types.is_array() ? types : Json::array({types}))
            matched = matched || has_type(value, type.get<std::string>());
        if (!matched) return where + ": " + value.dump() + " is not of type " + types.dump();
    }
    if (value.is_object() && schema.contains("properties")) {
        std::vector<std::string> documented, answered;
        for (const auto& [name, member] : schema["properties"].items()) documented.push_back(name);
        for (const auto& [name, member] : value.items()) answered.push_back(name);
        if (documented != answered) {
            return where + ": members " + Json(answered).dump() + ", documented " +
                   Json(documented).dump();
        }
        for (const auto& [name, member] : schema["properties"].items()) {
            auto fault = mismatch(value[name], member, where + "." + name);
            if (!fault.empty()) return fault;
        }
    }
    if (value.is_array() && schema.contains("items")) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto fault = mismatch(value[i], schema["items"], where + "[" + std::to_string(i) + "]");
            if (!fault.empty()) return fault;
        }
    }
    return {};
}

// The schema itself, or the one of components/schemas that it refers to.
const Json& resolved(const Json& document, const Json& schema) {
    if (!schema.contains("$ref")) return schema;
    const std::string ref = schema["$ref"];
    return document.at("components").at("schemas").at(ref.substr(ref.rfind('/') + 1));
}

struct Call {
    std::string method;
    std::string path;
    std::string body;
};

// Every route whose answer does not depend on an outside peer, called live, answers with
// the members and types that /openapi.json documents for the status it answers with; both
// the refusal and the success of an action are covered.
TEST_F(ApiDocumentedAnswers, LiveAnswersMatchTheirDocumentedSchemas) {
    controller->transcriptions.append(TranscriptionResult::make("hello", true, "Ann"));
    const auto file = (std::filesystem::path(std::getenv("HOME")) / "saved.txt").string();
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
        const std::string method = call.method == "GET" ? "get" : call.method == "PUT" ? "put" : "post";
        const std::string path = call.path.substr(0, call.path.find('?'));
        const Json& responses = document.at("paths").at(path).at(method).at("responses");
        const std::string status = std::to_string(answer.status);
        ASSERT_TRUE(responses.contains(status))
            << call.method << " " << call.path << " answered undocumented " << status;
        const Json& content = responses.at(status).at("content");
        // A file answer (the caption export): its media type is one of those documented.
        const std::string content_type = answer.header("Content-Type").value_or("");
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

}  // namespace
}  // namespace qm
