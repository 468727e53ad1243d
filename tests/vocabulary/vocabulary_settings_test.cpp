// The vocabulary settings: checked when an update would write them, ignored with a warning
// when a hand-edited file holds a bad one.
#include "vocabulary/vocabulary_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::vocabulary {
namespace {

// Equal copies are enough for the limit cases, as duplicates are not refused; count and length can
// then be varied apart from each other.
Json texts(std::size_t count, const std::string& text) { return Json(std::vector<std::string>(count, text)); }

// The defaults make a valid entry, so a case that changes find, replace or count is refused for
// that change alone.
Json replacements(std::size_t count, const std::string& find = "a", const std::string& replace = "b") {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(Json{{"find", find}, {"replace", replace}});
    return list;
}

// Puts the value in a nested section, as in {"vocabulary": {"terms": ...}}, and hands it to
// check_update. An empty result means accepted; otherwise it holds the refusal message. The dotted
// spellings have a test of their own below.
std::optional<std::string> check(const std::string& key, Json value) {
    return check_update(Json{{"vocabulary", Json{{key, std::move(value)}}}});
}

TEST(VocabularyCheck, AcceptsValuesWithinTheLimits) {
    const std::string fifty(50, 'x');
    const std::string hundred_letters = std::string(98, 'a') + "é";  // 99 characters, 100 bytes
    // 100 terms of 10 characters reach two limits at once, the number of terms and the 1000
    // characters in all; both are inclusive.
    EXPECT_EQ(check("terms", texts(100, "0123456789")), std::nullopt);
    EXPECT_EQ(check("terms", texts(20, fifty)), std::nullopt);
    // The two-byte ü replaces two x, which leaves 49 characters in 50 bytes per term and 980
    // characters in all.
    EXPECT_EQ(check("terms", texts(20, std::string(50, 'x').replace(0, 2, "ü"))), std::nullopt);
    EXPECT_EQ(check("terms", Json::array()), std::nullopt);
    // With a second é the find has 100 characters in 102 bytes: it passes because lengths are
    // counted in characters, not bytes. An empty replace is allowed, though an empty find is not.
    EXPECT_EQ(check("replacements", replacements(500, hundred_letters + "é", "")), std::nullopt);
    // These entries come to 50000 characters: the total of 1000 holds for terms, not for blocked.
    EXPECT_EQ(check("blocked", texts(500, std::string(100, 'z'))), std::nullopt);
    // Joiners inside a word, a word of one ideograph or one emoji, and marks on a letter mean something.
    EXPECT_EQ(check("blocked", Json::array({"\u5BB6", "\U0001F4A9", "e\u0301", "a\u200Db"})), std::nullopt);
    EXPECT_EQ(check("replacements", replacements(1, "\u5BB6", "")), std::nullopt);
    for (const char* mode : {"off", "mask", "remove"}) EXPECT_EQ(check("filter", mode), std::nullopt);
    // Other settings and other vocabulary keys are not checked.
    EXPECT_EQ(check_update(Json{{"display", Json{{"font_size", "big"}}}, {"vocabulary.note", 5}}), std::nullopt);
}

TEST(VocabularyCheck, RefusesNamingTheSettingAndTheLimit) {
    struct Case {
        std::string key;
        Json value;
        std::string detail;
    };
    // The limit cases go just past one limit and stay inside the others: 21 terms of 48 characters
    // are few and short enough, but come to 1008 in all. Texts with a NUL inside are built with an
    // explicit length, since a plain literal would end at the NUL and lose the control character
    // under test. A bad entry behind a good one still refuses the list.
    const std::vector<Case> cases = {
        {"terms", texts(101, "x"), "vocabulary.terms holds more than 100 terms"},
        {"terms", texts(1, std::string(51, 'x')), "vocabulary.terms holds a term longer than 50 characters"},
        {"terms", texts(21, std::string(48, 'x')), "vocabulary.terms holds more than 1000 characters in all"},
        {"terms", "Quillmere", "vocabulary.terms must be a list of texts"},
        {"terms", Json::array({"a", 1}), "vocabulary.terms must be a list of texts"},
        {"terms", nullptr, "vocabulary.terms must be a list of texts"},
        {"replacements", replacements(501), "vocabulary.replacements holds more than 500 entries"},
        {"replacements", replacements(1, ""), "vocabulary.replacements holds an empty find"},
        {"replacements", replacements(1, "  \t "), "vocabulary.replacements holds an empty find"},
        {"replacements", replacements(1, std::string(101, 'f')),
         "vocabulary.replacements holds a find or replace longer than 100 characters"},
        {"replacements", replacements(1, "f", std::string(101, 'r')),
         "vocabulary.replacements holds a find or replace longer than 100 characters"},
        {"replacements", Json::array({Json{{"find", "a"}}}),
         "vocabulary.replacements must be a list of objects with the texts find and replace"},
        {"replacements", Json::array({Json{{"find", "a"}, {"replace", 2}}}),
         "vocabulary.replacements must be a list of objects with the texts find and replace"},
        {"replacements", Json::array({"a:b"}),
         "vocabulary.replacements must be a list of objects with the texts find and replace"},
        {"filter", "on", "vocabulary.filter must be one of \"off\", \"mask\" or \"remove\""},
        {"filter", false, "vocabulary.filter must be one of \"off\", \"mask\" or \"remove\""},
        {"filter", "MASK", "vocabulary.filter must be one of \"off\", \"mask\" or \"remove\""},
        {"blocked", texts(501, "x"), "vocabulary.blocked holds more than 500 entries"},
        {"blocked", texts(1, std::string(101, 'x')), "vocabulary.blocked holds an entry longer than 100 characters"},
        {"blocked", Json{{"word", true}}, "vocabulary.blocked must be a list of texts"},
        // Values of the right type that mean nothing.
        {"replacements", replacements(1, "\u200B\u200D\u2060\uFEFF"), "vocabulary.replacements holds an empty find"},
        {"replacements", replacements(1, "\u00AD \u0301"), "vocabulary.replacements holds an empty find"},
        {"replacements", replacements(1, std::string("a\0b", 3)),
         "vocabulary.replacements holds a find or replace with a control character"},
        {"replacements", Json::array({Json{{"find", "a"}, {"replace", "b"}, {"note", "x"}}}),
         "vocabulary.replacements holds an object with a member other than find and replace: \"note\""},
        {"blocked", texts(1, ""), "vocabulary.blocked holds an empty entry"},
        {"blocked", Json::array({"damn", "\u200B"}), "vocabulary.blocked holds an empty entry"},
        {"blocked", texts(1, "da\u001Bmn"), "vocabulary.blocked holds an entry with a control character"},
        {"terms", Json::array({std::string("Quill\0mere", 10)}), "vocabulary.terms holds a term with a control character"},
        {"terms", Json::array({"Quillmere", " "}), "vocabulary.terms holds an empty term"},
    };
    // An accepted value gives an empty optional, which equals no text, so it fails here too. The
    // dump is cut to 80 bytes because some cases hold hundreds of entries.
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.key, c.value), c.detail) << c.key << " " << c.value.dump().substr(0, 80);
    }
}

TEST(VocabularyCheck, EveryWayOfNamingTheKeyIsChecked) {
    const std::string fault = "vocabulary.terms must be a list of texts";
    EXPECT_EQ(check_update(Json{{"vocabulary.terms", 3}}), fault);
    EXPECT_EQ(check_update(Json{{"vocabulary", Json{{"terms", Json{{"a", "b"}}}}}}), fault);  // would be a section
    // A path below terms would turn the list into an object, so the fault names vocabulary.terms
    // and not the longer key.
    EXPECT_EQ(check_update(Json{{"vocabulary.terms.a", "b"}}), fault);
    // The unrelated display setting in front must not end the search before the filter is reached.
    EXPECT_EQ(check_update(Json{{"display", Json{{"font_size", 20}}}, {"vocabulary", Json{{"filter", "loud"}}}}),
              "vocabulary.filter must be one of \"off\", \"mask\" or \"remove\"");
    // Without an object there are no keys to check, so the message names the section itself.
    EXPECT_EQ(check_update(Json{{"vocabulary", Json::array()}}), "vocabulary must be an object of settings");
    EXPECT_EQ(check_update(Json{{"vocabulary", Json::object()}}), std::nullopt);  // writes nothing
}

TEST(VocabularyFile, InvalidValuesAreIgnoredOneWarningEachTheRestApplies) {
    const Json section{{"terms", Json::array({"Quillmere", 7})},
                       {"replacements", Json::array({Json{{"find", "quill mirror"}, {"replace", "Quillmere"}}})},
                       {"filter", "loud"},
                       {"blocked", Json::array({"damn"})}};
    const auto read = read_settings(section);
    // One bad entry drops the whole list: the 7 costs terms its valid Quillmere as well.
    EXPECT_TRUE(read.settings.terms.empty());
    EXPECT_EQ(read.settings.replacements, (std::vector<Replacement>{{"quill mirror", "Quillmere"}}));
    EXPECT_EQ(read.settings.filter, FilterMode::off);
    EXPECT_EQ(read.settings.blocked, std::vector<std::string>{"damn"});
    // Fatal, because the lines below index the warnings; terms comes before filter.
    ASSERT_EQ(read.warnings.size(), 2u);
    EXPECT_NE(read.warnings[0].find("vocabulary.terms must be a list of texts"), std::string::npos);
    EXPECT_EQ(read.warnings[0].rfind("Warning: ", 0), 0u);
    EXPECT_NE(read.warnings[1].find("vocabulary.filter"), std::string::npos);

    // A null section counts as no settings and gives no warning, while a section of another wrong
    // type gives one.
    EXPECT_TRUE(read_settings(nullptr).warnings.empty());
    EXPECT_EQ(read_settings("words").warnings.size(), 1u);
    // An unquoted off reads as false from YAML: it means off.
    const auto off = read_settings(Json{{"filter", false}});
    // Reading is more lenient than updating here: check_update refuses false for the filter.
    EXPECT_TRUE(off.warnings.empty());
    EXPECT_EQ(off.settings.filter, FilterMode::off);
    EXPECT_EQ(read_settings(Json{{"filter", "remove"}}).settings.filter, FilterMode::remove);
}

}  // namespace
}  // namespace qm::vocabulary
