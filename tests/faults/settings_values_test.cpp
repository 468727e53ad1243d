// Settings values that once ended the process or refused every start, through the real
// executable: million-character texts and numbers, and hand-edited values over a limit.
#include "fault_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;

// Appends whole units until the text is long enough, then cuts the overshoot, so the last unit may
// be partial: "abc" to length 5 gives "abcabc" and then "abcab". The unit must not be empty when a
// length is asked for, or the loop would never end.
std::string repeat_to(const std::string& unit, std::size_t length) {
    std::string s;
    while (s.size() < length) s += unit;
    s.resize(length);
    return s;
}

// One oversized text together with how the settings file reads it. The flag matters only for the
// file half of the test; through the API the text travels as a JSON string, whatever its
// characters.
struct LongValue {
    const char* kind;
    std::string text;
    bool plain_number;  // read as a whole number when written unquoted
};

// The digits start with 9 so that the number has no leading zero; one character plus 999,999 keeps
// it at exactly a million, like the others.
std::vector<LongValue> million_character_values() {
    constexpr std::size_t kLength = 1'000'000;
    return {{"letters", repeat_to("quillmere", kLength), false},
            {"digits", "9" + repeat_to("0123456789", kLength - 1), true},
            {"mixed", repeat_to("a1b2_c3", kLength), false}};
}

// The key is matched as a plain substring anywhere in a line that begins with "Warning:", so a key
// that is the beginning of a longer one would count that one's warnings too.
std::vector<std::string> warnings_naming(Backend& backend, const std::string& key) {
    std::vector<std::string> found;
    for (const auto& line : backend.process().lines())
        if (line.rfind("Warning:", 0) == 0 && line.find(key) != std::string::npos) found.push_back(line);
    return found;
}

TEST(SettingsValuesTest, MillionCharacterValuesThroughTheApiAndInTheFile) {
    auto backend = start_backend("");
    for (const auto& value : million_character_values()) {
        SCOPED_TRACE(value.kind);
        const Json update{{"settings", Json{{"user", Json{{"name", value.text}}},
                                            {"obs", Json{{"password", value.text}}},
                                            {"display", Json{{"note", value.text}}}}}};
        const auto kept = backend->put("/api/config", update.dump());
        ASSERT_EQ(kept.status, 200) << kept.body.substr(0, 300);
        // The same text that three free-text keys accept is refused as a URL, and the answer must
        // stay under 300 characters instead of echoing a million.
        const auto refused =
            backend->put("/api/config", Json{{"settings", Json{{"obs", Json{{"url", value.text}}}}}}.dump());
        EXPECT_EQ(refused.status, 422);
        EXPECT_LT(refused.body.size(), 300u) << "the refusal quotes the whole value";
        const Json tree = backend->get("/api/config").json();
        EXPECT_EQ(tree["user"]["name"], value.text);
        EXPECT_EQ(tree["display"]["note"], value.text);
    }
    EXPECT_TRUE(serving(*backend));
    expect_clean_end_and_restart(*backend);  // reads the last of them back from the file

    for (const auto& value : million_character_values()) {
        SCOPED_TRACE(value.kind);
        Backend::Options options;
        // The value is written unquoted, so YAML decides its type. The id after it shows that a
        // dropped name does not take its neighbours with it.
        options.settings_yaml = "user:\n  name: " + value.text + "\n  id: kept\n";
        auto from_file = Backend::start(options);
        ASSERT_TRUE(from_file->process().running());
        const Json user = from_file->get("/api/config").json().at("user");
        EXPECT_EQ(user["id"], "kept");
        if (value.plain_number) {
            EXPECT_FALSE(user.contains("name"));  // a whole number beyond 64 bits: ignored
            EXPECT_EQ(warnings_naming(*from_file, "user.name").size(), 1u);
        } else {
            EXPECT_EQ(user["name"], value.text);
        }
        EXPECT_EQ(from_file->terminate(), 0);
    }
}

TEST(SettingsValuesTest, AHandEditedFileWithValuesOverTheLimitsStartsWithOneWarningEach) {
    std::string yaml =
        "obs:\n  clear_after: 1000000000000000000000000000000\n  lines: two\n  url: javascript:alert(1)\n"
        "  password: secret\ndisplay:\n  font_size: 30\nvocabulary:\n  filter: mask\n  terms:\n";
    for (int i = 0; i < 100'000; ++i) yaml += "    - term" + std::to_string(i) + "\n";
    auto backend = start_backend(yaml);
    ASSERT_TRUE(serving(*backend));
    const Json tree = backend->get("/api/config").json();
    EXPECT_EQ(tree["display"]["font_size"], 30);
    EXPECT_EQ(tree["obs"]["password"], "secret");
    EXPECT_EQ(tree["vocabulary"]["filter"], "mask");
    // Settings applied again say nothing new.
    ASSERT_EQ(backend->put("/api/config", R"({"settings": {"display": {"font_size": 31}}})").status, 200);
    // Counted after the second apply, so a warning repeated by the PUT would make two here and
    // fail.
    for (const char* key : {"obs.clear_after", "obs.lines", "obs.url", "vocabulary.terms"})
        EXPECT_EQ(warnings_naming(*backend, key).size(), 1u) << key;
    EXPECT_TRUE(warnings_naming(*backend, "obs.password").empty());
    expect_clean_end_and_restart(*backend);
}

}  // namespace
}  // namespace qm::test
