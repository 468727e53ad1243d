/*
 * Checks a JSON request body against a list of expected members and renders that same list as an
 * OpenAPI schema. validate puts the raw request through a row of gates (empty, content type,
 * nesting, parse) and returns at the first that fails. validate_value then walks the members and
 * gathers their faults instead of stopping at one. An empty array means success throughout. The
 * three switches over JsonType must stay in step: has_type decides, type_fault words the refusal
 * and json_type_name names the type in the schema.
 */
#include "net/body_schema.h"

#include "core/json_limits.h"
#include "core/text.h"

#include <algorithm>

namespace qm::net {
namespace {

Json fault(const char* type, Json loc, const char* msg) {
    // Each inner pair starts with a string, so the library builds an object from them, and the
    // ordered Json type keeps the keys in this order.
    return Json{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
}

bool has_type(const Json& value, JsonType type) {
    switch (type) {
        case JsonType::string: return value.is_string();
        case JsonType::object: return value.is_object();
        // The test goes by how the number was parsed: 3 is an integer, while 3.0 is stored as a
        // float and fails.
        case JsonType::integer: return value.is_number_integer();
        // Takes integers as well as floats, so both 3 and 3.5 fit a number member.
        case JsonType::number: return value.is_number();
        case JsonType::boolean: return value.is_boolean();
        case JsonType::array: return value.is_array();
    }
    return false;
}

std::pair<const char*, const char*> type_fault(JsonType type) {
    switch (type) {
        case JsonType::string: return {"string_type", "Input should be a valid string"};
        case JsonType::object: return {"dict_type", "Input should be a valid dictionary"};
        case JsonType::integer: return {"int_type", "Input should be a valid integer"};
        case JsonType::number: return {"float_type", "Input should be a valid number"};
        case JsonType::boolean: return {"bool_type", "Input should be a valid boolean"};
        case JsonType::array: return {"list_type", "Input should be a valid list"};
    }
    return {"type_error", "Input has the wrong type"};
}

}  // namespace

const char* json_type_name(JsonType type) {
    switch (type) {
        case JsonType::string: return "string";
        case JsonType::object: return "object";
        case JsonType::integer: return "integer";
        case JsonType::number: return "number";
        case JsonType::boolean: return "boolean";
        case JsonType::array: return "array";
    }
    return "string";
}

bool is_json_content_type(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string_view value = *content_type;
    // Without a ';' find gives npos and the whole value stays. "application/json ; charset=utf-8"
    // becomes "application/json " here, and the loop below drops the space.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return iequals(value, "application/json");
}

Json BodySchema::validate(const Request& request, Json& parsed) const {
    if (request.body.empty()) return Json::array({fault("missing", Json::array({"body"}), "Field required")});
    if (!is_json_content_type(request.header("Content-Type")))
        return Json::array({fault("content_type", Json::array({"body"}),
                                  "Content-Type must be application/json")});
    // Refused before parsing: the JSON library recurses on copy and dump.
    if (json_nesting_exceeds(request.body, kMaxJsonNesting))
        return Json::array({fault("json_invalid", Json::array({"body"}), "JSON nested too deeply")});
    // The last argument turns exceptions off: malformed text gives a discarded value, which must
    // be tested before any other use.
    Json value = Json::parse(request.body, nullptr, false);
    if (value.is_discarded())
        return Json::array({fault("json_invalid", Json::array({"body"}), "JSON decode error")});
    Json faults = validate_value(value);
    // The caller's object is written only when there are no faults; otherwise it keeps what it
    // held before.
    if (faults.empty()) parsed = std::move(value);
    return faults;
}

Json BodySchema::validate_value(const Json& value) const {
    Json faults = Json::array();
    if (!value.is_object()) {
        Json f = fault("model_attributes_type", Json::array({"body"}),
                       "Input should be a valid dictionary or object to extract fields from");
        f["input"] = value;
        faults.push_back(std::move(f));
        return faults;
    }
    for (const auto& member : members) {
        auto it = value.find(member.name);
        // An optional member may be left out but not sent as null: a null is found, matches no
        // JsonType and is faulted.
        if (it == value.end()) {
            if (member.required)
                faults.push_back(fault("missing", Json::array({"body", member.name}), "Field required"));
        } else if (!has_type(*it, member.type)) {
            auto [type, msg] = type_fault(member.type);
            Json f = fault(type, Json::array({"body", member.name}), msg);
            f["input"] = *it;
            faults.push_back(std::move(f));
        }
    }
    return faults;
}

Json BodySchema::to_openapi() const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& member : members) {
        Json property{{"type", json_type_name(member.type)}};
        if (!member.description.empty()) property["description"] = member.description;
        // Merged after type and description, so a keyword of the same name in the documentation
        // wins. The object test also skips the null default, on which update would throw.
        if (member.documentation.is_object()) property.update(member.documentation);
        properties[member.name] = std::move(property);
        if (member.required) required.push_back(member.name);
    }
    return Json{{"type", "object"}, {"title", name}, {"required", required},
                {"properties", properties}};
}

}  // namespace qm::net
