/*
 * Handles the translation settings in two ways: read_settings() takes what it can use from the
 * configuration and drops the rest, while check_update() refuses a bad change with a reason. The
 * check flattens the update to dot paths and looks up in the current tree whatever the update
 * leaves out, so it judges the settings as they would be afterwards. Both use the same provider
 * list, target limit and tag parser, which keeps an accepted value readable.
 */
#include "translation/translation_settings.h"

#include "core/text.h"
#include "core/transcription_result.h"
#include "settings/config.h"

#include <algorithm>
#include <map>

namespace qm::translation {
namespace {

constexpr const char* kProviders[] = {"off", "deepl", "libretranslate", "google"};

bool known_provider(const std::string& name) {
    for (const char* p : kProviders)
        if (name == p) return true;
    return false;
}

// The update's values by dot path, nested objects and dotted names alike.
void flatten(const Json& object, const std::string& prefix, std::map<std::string, Json>& out) {
    for (const auto& [name, value] : object.items()) {
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        // Only objects are descended into; a list is stored whole under its path. An empty object
        // leaves no entry, so {"translation": {}} counts as changing nothing.
        if (value.is_object()) flatten(value, path, out);
        else out[path] = value;
    }
}

// The value at `path` in a settings tree, or null.
Json tree_value(const Json& tree, const std::string& path) {
    // A pointer walks down the tree so that only the value found is copied.
    const Json* node = &tree;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        // For "translation.url" the first dot is at 11, so the first name is "translation" and the
        // next one starts at 12.
        const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A path that runs through a plain value gives null, just like a missing name.
        if (!node->is_object()) return nullptr;
        const auto it = node->find(name);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string::npos) return *node;
        start = dot + 1;
    }
}

std::optional<std::string> check_targets(const Json& targets) {
    // Null stands for a setting that is not set, which is allowed.
    if (targets.is_null()) return std::nullopt;
    if (!targets.is_array())
        return "translation.targets must be a list of language codes, such as [\"es\", \"pt-BR\"]";
    if (targets.size() > kMaxTargets)
        return "translation.targets holds " + std::to_string(targets.size()) +
               " languages: at most " + std::to_string(kMaxTargets) + " are translated";
    std::vector<std::string> keys;
    for (const auto& target : targets) {
        // An entry that is not a string is quoted in the message as its JSON text.
        const std::string text = target.is_string() ? target.get<std::string>() : target.dump();
        const auto tag = target.is_string() ? parse_language_tag(text) : std::nullopt;
        if (!tag)
            return "translation.targets: '" + text +
                   "' is not a language code (write it as es, pt-BR or zh-Hans)";
        // Keys are compared, not spellings, so two ways of writing one language count as a repeat.
        for (const auto& key : keys)
            if (key == tag->key()) return "translation.targets: '" + text + "' is listed twice";
        keys.push_back(tag->key());
    }
    return std::nullopt;
}

bool is_http_url(const std::string& url) {
    const std::string lower = ascii_lower(url);
    return (lower.rfind("http://", 0) == 0 && lower.size() > 7) ||
           (lower.rfind("https://", 0) == 0 && lower.size() > 8);
}

}  // namespace

bool TranslationSettings::operator==(const TranslationSettings& other) const {
    if (targets.size() != other.targets.size()) return false;
    // Targets are compared in order and as written, so reordering them or changing their spelling
    // counts as a change.
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (targets[i].text() != other.targets[i].text()) return false;
    return provider == other.provider && api_key == other.api_key && url == other.url &&
           previews == other.previews && source_language == other.source_language;
}

TranslationSettings read_settings(const Config& config) {
    TranslationSettings s;
    s.provider = config.get_string("translation.provider", "off");
    if (!known_provider(s.provider)) s.provider = "off";
    s.api_key = config.get_string("translation.api_key", "");
    s.url = trim(config.get_string("translation.url", ""));
    const auto targets = config.get("translation.targets", Json::array());
    if (targets.is_array()) {
        for (const auto& target : targets) {
            // The limit counts the targets kept, not the entries read: ["es", "es", "fr", "de",
            // "it"] gives es, fr and de.
            if (s.targets.size() == kMaxTargets || !target.is_string()) continue;
            const auto tag = parse_language_tag(target.get<std::string>());
            if (!tag) continue;
            bool listed = false;
            for (const auto& t : s.targets) listed = listed || t.key() == tag->key();
            if (!listed) s.targets.push_back(*tag);
        }
    }
    s.previews = truthy(config.get("translation.previews", false));
    s.source_language = config.get_string("remote.language", "en-US");
    return s;
}

std::optional<std::string> check_update(const Json& update, const Json& current) {
    // An update that is not an object holds no translation values, so there is nothing to refuse
    // here.
    if (!update.is_object()) return std::nullopt;
    std::map<std::string, Json> values;
    flatten(update, "", values);
    // A whole "translation" value that is not an object replaces the section.
    if (const auto it = values.find("translation"); it != values.end() && !it->second.is_null())
        return "translation must be an object of translation settings";
    // A value in the update wins even when it is null: a null clears the setting and does not fall
    // back to the current one.
    const auto value_of = [&](const std::string& path) {
        const auto it = values.find(path);
        return it != values.end() ? it->second : tree_value(current, path);
    };
    // An update without translation values passes even if the stored ones are bad. Once one is
    // touched, the whole section is checked, stored values included.
    const bool touched = std::any_of(values.begin(), values.end(), [](const auto& entry) {
        return entry.first.rfind("translation.", 0) == 0;
    });
    if (!touched) return std::nullopt;

    const Json provider = value_of("translation.provider");
    if (!provider.is_null() && (!provider.is_string() || !known_provider(provider.get<std::string>())))
        return "translation.provider must be one of \"off\", \"deepl\", \"libretranslate\", \"google\"; not " +
               provider.dump();
    for (const char* name : {"translation.api_key", "translation.url"}) {
        const Json v = value_of(name);
        if (!v.is_null() && !v.is_string()) return std::string(name) + " must be a string";
    }
    const Json previews = value_of("translation.previews");
    if (!previews.is_null() && !previews.is_boolean()) return "translation.previews must be true or false";
    if (auto refused = check_targets(value_of("translation.targets"))) return refused;

    const Json url = value_of("translation.url");
    // Trimmed as in read_settings(), so an address of blanks counts as empty.
    const std::string url_text = url.is_string() ? trim(url.get<std::string>()) : "";
    if (!url_text.empty() && !is_http_url(url_text))
        return "translation.url must be an http:// or https:// address, not '" + url_text + "'";
    // This rule joins two settings. Switching to LibreTranslate alone passes if an address is
    // already stored, and clearing the address is refused while LibreTranslate stays the provider.
    if (provider == "libretranslate" && url_text.empty())
        return "translation.url is required with LibreTranslate: the address of the server to use";
    return std::nullopt;
}

}  // namespace qm::translation
