// Language codes, the settings check, and the text rules of translations.
#include "core/utf8.h"
#include "translation/text_hygiene.h"
#include "translation/translation_settings.h"

#include <gtest/gtest.h>

namespace qm::translation {
namespace {

TEST(LanguageTag, ReadsCodesAsUsersWriteThemInTheUsualCasing) {
    const std::pair<const char*, const char*> good[] = {
        {"es", "es"}, {"ES", "es"}, {"pt-br", "pt-BR"}, {"zh-hans", "zh-Hans"}, {"ZH-HANT", "zh-Hant"},
        {"es-419", "es-419"}, {"haw", "haw"}};
    // Canonical casing is a lower-case language, a title-case script and an upper-case region, so
    // "zh-hans" must return as "zh-Hans" and "pt-br" as "pt-BR". The digits of "es-419" have no
    // case to change.
    for (const auto& [text, canonical] : good) {
        const auto tag = parse_language_tag(text);
        ASSERT_TRUE(tag) << text;
        EXPECT_EQ(tag->text(), canonical);
    }
    // Near misses of the accepted forms: an underscore as separator, an empty part on either side
    // of the hyphen, a one-letter or two-digit region, and three parts at once.
    for (const char* bad : {"", "e", "english", "pt_BR", "es-", "-es", "es-B", "zh-Hans-CN", "e1", "es-12"})
        EXPECT_FALSE(parse_language_tag(bad)) << bad;
}

TEST(TranslationSettingsCheck, RefusesWhatCannotWorkAndNamesIt) {
    using nlohmann::ordered_json;
    // The stored address is empty and no provider is set, so the bare "libretranslate" case below
    // has no URL to fall back on.
    const Json current = Json::parse(R"({"remote": {"language": "en-US"}, "translation": {"url": ""}})");
    struct Case {
        // Sections may be nested objects or dotted keys such as "translation.provider"; both forms
        // must be understood.
        const char* update;
        const char* detail;  // a prefix of the refusal, or "" for accepted
    };
    const Case cases[] = {
        {R"({"translation": {"provider": "deepl", "targets": ["es", "pt-BR", "zh-Hans"]}})", ""},
        {R"({"translation.provider": "google", "translation.previews": true})", ""},
        {R"({"display": {"max_lines": 3}})", ""},
        {R"({"translation": {"provider": "off"}})", ""},
        {R"({"translation": {"provider": "bing"}})", "translation.provider must be one of"},
        {R"({"translation": {"provider": "DeepL"}})", "translation.provider must be one of"},
        {R"({"translation": {"targets": ["es", "fr", "de", "it"]}})", "translation.targets holds 4 languages"},
        {R"({"translation": {"targets": ["es", "english"]}})", "translation.targets: 'english' is not a language code"},
        {R"({"translation": {"targets": ["es", "ES"]}})", "translation.targets: 'ES' is listed twice"},
        {R"({"translation": {"targets": "es"}})", "translation.targets must be a list"},
        {R"({"translation": {"targets": [3]}})", "translation.targets: '3' is not a language code"},
        {R"({"translation": {"previews": "yes"}})", "translation.previews must be true or false"},
        {R"({"translation": {"api_key": 12}})", "translation.api_key must be a string"},
        {R"({"translation": {"provider": "libretranslate"}})", "translation.url is required with LibreTranslate"},
        {R"({"translation": {"provider": "libretranslate", "url": "http://127.0.0.1:5000"}})", ""},
        {R"({"translation": {"url": "ftp://x"}})", "translation.url must be an http:// or https:// address"},
        {R"({"translation": 5})", "translation must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        const auto refused = check_update(Json::parse(c.update), current);
        if (std::string(c.detail).empty()) {
            // The text after << is evaluated only when the expectation fails, so *refused is read
            // only while it holds a message.
            EXPECT_FALSE(refused) << *refused;
        } else {
            ASSERT_TRUE(refused);
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(refused->rfind(c.detail, 0), 0u) << *refused;
        }
    }
    // The state after the update counts: a server address set earlier satisfies LibreTranslate,
    // and removing it from a LibreTranslate set-up is refused.
    const Json with_url = Json::parse(R"({"translation": {"provider": "deepl", "url": "http://h:1"}})");
    EXPECT_FALSE(check_update(Json::parse(R"({"translation.provider": "libretranslate"})"), with_url));
    const Json libre = Json::parse(R"({"translation": {"provider": "libretranslate", "url": "http://h:1"}})");
    EXPECT_TRUE(check_update(Json::parse(R"({"translation": {"url": ""}})"), libre));
}

TEST(TranslationText, TidiesAnswersAndCountsCharactersAsProvidersBill) {
    // Entities are decoded, runs of white space shrink to one space and the ends are trimmed.
    // &#x263A; becomes three UTF-8 bytes, &nbsp; a plain space, and the unknown &bogus; stays as
    // written.
    EXPECT_EQ(tidy_translation("  it&#39;s\t a &amp;&#x263A; \n test&nbsp;&bogus; "), "it's a &\xE2\x98\xBA test &bogus;");
    // Zero, a surrogate half and a number above U+10FFFF are not valid characters to insert, so
    // these references stay literal.
    EXPECT_EQ(tidy_translation("&#0; &#xD800; &#99999999;"), "&#0; &#xD800; &#99999999;");
    EXPECT_EQ(count_code_points("hola"), 4u);
    EXPECT_EQ(count_code_points("日本語"), 3u);
    // The emoji takes four bytes but counts once, so with "!" the five bytes give 2.
    EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80!"), 2u);
}

}  // namespace
}  // namespace qm::translation
