/*
 * Sends batches of texts to DeepL and turns whatever comes back into one TranslationAnswer. The
 * constructor settles the endpoint; the code methods map a language tag to DeepL's codes, or to
 * nullopt for a language outside the table; translate expects such codes in its request and makes
 * one blocking POST. The response is sifted in order: transport failure, stop statuses, other
 * statuses, and only then the body of a 200. No member changes after construction.
 */
#include "translation/deepl_provider.h"

#include "core/text.h"
#include "translation/cloud_call.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qm::translation {
namespace {

using Json = nlohmann::ordered_json;

// The languages DeepL translates from and into (its documented codes, lower case).
constexpr std::array<const char*, 33> kLanguages = {
    "ar", "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "he", "hu", "id", "it", "ja", "ko",
    "lt", "lv", "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "th", "tr", "uk", "vi", "zh"};

bool known(const std::string& language) {
    return std::any_of(kLanguages.begin(), kLanguages.end(),
                       [&](const char* l) { return language == l; });
}

// Gives an empty string when the body can't be parsed or has no string "message", so that a broken
// error body still ends in the fallback wording chosen later.
std::string deepl_message_of(const std::string& body) {
    try {
        const Json json = parse_json_body(body);
        if (json.is_object() && json.contains("message") && json["message"].is_string())
            return json["message"].get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace

DeepLProvider::DeepLProvider(std::string api_key, std::string base_url) : api_key_(std::move(api_key)) {
    if (base_url.empty()) {
        // The size check comes first: for a shorter key size() - 3 would wrap round and compare
        // would throw.
        const bool free_plan = api_key_.size() >= 3 && api_key_.compare(api_key_.size() - 3, 3, ":fx") == 0;
        base_url = free_plan ? "https://api-free.deepl.com" : "https://api.deepl.com";
    }
    url_ = cloud::endpoint(base_url, "/v2/translate");
}

std::optional<std::string> DeepLProvider::source_code(const LanguageTag& language) const {
    // Source codes never take a region or script.
    if (!known(language.language)) return std::nullopt;
    return ascii_upper(language.language);
}

// en-GB gives EN-GB, while en-AU falls through to plain EN; zh with neither script nor region
// stays ZH.
std::optional<std::string> DeepLProvider::target_code(const LanguageTag& language) const {
    if (!known(language.language)) return std::nullopt;
    const std::string base = ascii_upper(language.language);
    if (base == "EN" && (language.region == "GB" || language.region == "US")) return "EN-" + language.region;
    if (base == "PT" && (language.region == "BR" || language.region == "PT")) return "PT-" + language.region;
    if (base == "ZH") {
        if (language.script == "Hans" || language.region == "CN" || language.region == "SG") return "ZH-HANS";
        if (language.script == "Hant" || language.region == "TW" || language.region == "HK") return "ZH-HANT";
    }
    return base;
}

TranslationAnswer DeepLProvider::translate(const TranslationRequest& request) const {
    Json body{{"text", request.texts}, {"source_lang", request.source}, {"target_lang", request.target}};
    if (!request.context.empty()) body["context"] = request.context;
    // Invalid UTF-8 in a text becomes a replacement character; by default dump would throw, and
    // this call stands outside the try below.
    const auto response = cloud::post_json(
        url_, {{"Authorization", "DeepL-Auth-Key " + api_key_}},
        body.dump(-1, ' ', false, Json::error_handler_t::replace), request.cancel);
    if (auto failure = cloud::transport_failure(response)) return *failure;

    // Tested before status_failure, which would class both as plain failures, since neither is 429
    // nor 5xx.
    if (response.status == 403 || response.status == 456) {
        // 403: the key is missing or wrong; 456: the quota is used up.
        std::string message = deepl_message_of(response.body);
        if (message.empty())
            message = response.status == 456 ? "Quota exceeded" : "Authorization failed";
        return {Outcome::stop, {}, std::move(message), std::nullopt};
    }
    if (response.status != 200) return cloud::status_failure(response, deepl_message_of(response.body));
    try {
        const Json json = parse_json_body(response.body);
        std::vector<std::string> texts;
        // Order matters: the nth translation belongs to the nth text sent. A missing member or a
        // non-string throws and ends as a failed answer.
        for (const auto& item : json.at("translations")) texts.push_back(item.at("text").get<std::string>());
        return cloud::translated(std::move(texts), request.texts);
    } catch (const std::exception& e) {
        return {Outcome::failed, {}, std::string("Unreadable answer from DeepL: ") + e.what(), std::nullopt};
    }
}

}  // namespace qm::translation
