/*
 * Translates batches through Google's v2 API and looks into the error body, not just the status,
 * to tell a lasting refusal from a passing one. translate posts the texts with the codes its
 * request carries and rules out transport failures. It then sorts a status other than 200 into
 * back off, stop or the shared reading, while a 200 is unpacked and checked against the texts
 * sent. Key and endpoint are fixed at construction.
 */
#include "translation/google_provider.h"

#include "core/text.h"
#include "translation/cloud_call.h"

#include <nlohmann/json.hpp>

namespace qm::translation {
namespace {

using Json = nlohmann::ordered_json;

struct GoogleError {
    std::string message;
    std::vector<std::string> reasons;
};

// {"error": {"code", "message", "errors": [{"reason", ...}], "details": [{"reason"}]}}
GoogleError google_error_of(const std::string& body) {
    GoogleError error;
    // What was read before an exception is kept; a body without an "error" member gives an empty
    // message and no reasons.
    try {
        const Json json = parse_json_body(body);
        const Json& e = json.at("error");
        // contains goes first because operator[] on a const Json is undefined for a missing key.
        if (e.contains("message") && e["message"].is_string()) error.message = e["message"].get<std::string>();
        for (const char* list : {"errors", "details"}) {
            if (!e.contains(list) || !e[list].is_array()) continue;
            for (const auto& item : e[list])
                if (item.is_object() && item.contains("reason") && item["reason"].is_string())
                    error.reasons.push_back(item["reason"].get<std::string>());
        }
    } catch (const std::exception&) {
    }
    return error;
}

bool has_reason(const GoogleError& error, std::initializer_list<const char*> wanted) {
    for (const auto& reason : error.reasons)
        for (const char* w : wanted)
            if (reason == w) return true;
    return false;
}

}  // namespace

GoogleProvider::GoogleProvider(std::string api_key, std::string base_url) : api_key_(std::move(api_key)) {
    if (base_url.empty()) base_url = "https://translation.googleapis.com";
    url_ = cloud::endpoint(base_url, "/language/translate/v2");
}

// Both directions use the same codes, so a Chinese source is also sent as zh-TW or zh-CN.
std::optional<std::string> GoogleProvider::source_code(const LanguageTag& language) const {
    return target_code(language);
}

// Never nullopt: an unsupported language shows up only in the service's answer. Chinese without
// script or region becomes zh-CN; for other languages the region is dropped, so pt-BR gives pt.
std::optional<std::string> GoogleProvider::target_code(const LanguageTag& language) const {
    if (language.language == "zh") {
        const bool traditional = language.script == "Hant" || language.region == "TW" || language.region == "HK";
        return traditional ? "zh-TW" : "zh-CN";
    }
    return language.language;
}

TranslationAnswer GoogleProvider::translate(const TranslationRequest& request) const {
    const Json body{{"q", request.texts}, {"source", request.source}, {"target", request.target}, {"format", "text"}};
    const auto response = cloud::post_json(url_, {{"X-Goog-Api-Key", api_key_}},
                                           body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                           request.cancel);
    if (auto failure = cloud::transport_failure(response)) return *failure;
    if (response.status != 200) {
        const GoogleError error = google_error_of(response.body);
        const std::string lower = ascii_lower(error.message);
        // A 400 stops the set-up only when it names the key; any other 400 goes to status_failure
        // and counts as failed.
        const bool bad_key = response.status == 400 && (lower.find("api key not valid") != std::string::npos ||
                                                         has_reason(error, {"API_KEY_INVALID", "keyInvalid"}));
        // Must come before the 403 stop below: a rate limit passes with time, whereas a stop lasts
        // for the life of the set-up.
        if (response.status == 403 && has_reason(error, {"rateLimitExceeded", "userRateLimitExceeded"})) {
            auto answer = cloud::status_failure(response, error.message);
            // status_failure takes a 403 as failed and reads no Retry-After for it, so both are
            // set here.
            answer.outcome = Outcome::back_off;
            answer.retry_after = cloud::retry_after(response);
            return answer;
        }
        // 403 otherwise names the key or the quota (dailyLimitExceeded, quotaExceeded).
        if (bad_key || response.status == 403)
            return {Outcome::stop, {}, error.message.empty() ? "HTTP " + std::to_string(response.status) : error.message,
                    std::nullopt};
        return cloud::status_failure(response, error.message);
    }
    try {
        const Json json = parse_json_body(response.body);
        std::vector<std::string> texts;
        for (const auto& item : json.at("data").at("translations"))
            texts.push_back(item.at("translatedText").get<std::string>());
        return cloud::translated(std::move(texts), request.texts);
    } catch (const std::exception& e) {
        return {Outcome::failed, {}, std::string("Unreadable answer from Google: ") + e.what(), std::nullopt};
    }
}

}  // namespace qm::translation
