/*
 * Translates batches through a LibreTranslate server, where the key is optional and travels in the
 * JSON body. translate posts the texts, rules out transport failures, then lets about_the_key
 * decide whether an error status stops the set-up or gets the shared reading. A 200 yields the
 * texts, which are checked against those sent.
 */
#include "translation/libretranslate_provider.h"

#include "core/text.h"
#include "translation/cloud_call.h"

#include <nlohmann/json.hpp>

namespace qm::translation {
namespace {

using Json = nlohmann::ordered_json;

std::string libre_error_of(const std::string& body) {
    try {
        const Json json = parse_json_body(body);
        if (json.is_object() && json.contains("error") && json["error"].is_string())
            return json["error"].get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
}

// LibreTranslate answers a missing or wrong key with 403, and some versions with 400.
bool about_the_key(long status, const std::string& message) {
    // A 403 counts whatever its message says. A 400 counts only when the lower-cased message names
    // the key: "Invalid API key" matches, a complaint about a language does not.
    if (status == 403) return true;
    const std::string lower = ascii_lower(message);
    return status == 400 && (lower.find("api key") != std::string::npos ||
                             lower.find("api_key") != std::string::npos);
}

}  // namespace

LibreTranslateProvider::LibreTranslateProvider(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), url_(cloud::endpoint(base_url, "/translate")) {}

// Region and script are dropped, so pt-BR and pt-PT both give pt, and no list is consulted: an
// unsupported language shows up only in the server's answer.
std::optional<std::string> LibreTranslateProvider::source_code(const LanguageTag& language) const {
    return language.language;
}

std::optional<std::string> LibreTranslateProvider::target_code(const LanguageTag& language) const {
    return language.language;
}

TranslationAnswer LibreTranslateProvider::translate(const TranslationRequest& request) const {
    Json body{{"q", request.texts}, {"source", request.source}, {"target", request.target}, {"format", "text"}};
    // Without a key the member is left out rather than sent empty.
    if (!api_key_.empty()) body["api_key"] = api_key_;
    const auto response = cloud::post_json(url_, {}, body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                           request.cancel);
    if (auto failure = cloud::transport_failure(response)) return *failure;
    if (response.status != 200) {
        std::string message = libre_error_of(response.body);
        if (about_the_key(response.status, message)) {
            if (message.empty()) message = "Invalid API key";
            return {Outcome::stop, {}, std::move(message), std::nullopt};
        }
        return cloud::status_failure(response, std::move(message));
    }
    try {
        const Json json = parse_json_body(response.body);
        const Json& translated = json.at("translatedText");
        std::vector<std::string> texts;
        // A lone string is taken as a batch of one; had three texts been sent, cloud::translated
        // would refuse it as 1 translation for 3 texts.
        if (translated.is_array()) {
            for (const auto& item : translated) texts.push_back(item.get<std::string>());
        } else {
            texts.push_back(translated.get<std::string>());
        }
        return cloud::translated(std::move(texts), request.texts);
    } catch (const std::exception& e) {
        return {Outcome::failed, {}, std::string("Unreadable answer from LibreTranslate: ") + e.what(),
                std::nullopt};
    }
}

}  // namespace qm::translation
