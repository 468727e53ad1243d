// Values a settings file may hold that once ended the process or refused the whole file:
// texts and numbers a million characters long, and whole numbers beyond 64 bits.
#include "settings/yaml_io.h"
#include "settings/yaml_scalars.h"

#include "settings/config.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;
namespace detail = yaml_io::detail;

// The YAML 1.1 forms as the common loaders write them, used here only as an oracle on
// short texts.
const std::regex kIntForm(
    R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+)");
const std::regex kFloatForm(
    R"([-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?|\.[0-9][0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");

void expect_same_forms(const std::string& s) {
    EXPECT_EQ(detail::is_int_form(s), std::regex_match(s, kIntForm)) << "int form of '" << s << "'";
    EXPECT_EQ(detail::is_float_form(s), std::regex_match(s, kFloatForm)) << "float form of '" << s << "'";
}

// Every text of up to four characters over the characters the forms are made of, and longer
// random ones, are judged as the patterns judge them.
TEST(SettingsNumberForms, ScannersAgreeWithThePatterns) {
    const std::string alphabet = "0157_9:.eE+-bxa";
    std::vector<std::string> level{""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const auto& prefix : level)
            for (const char c : alphabet) next.push_back(prefix + c);
        for (const auto& s : next) expect_same_forms(s);
        level = std::move(next);
    }
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const auto length = 5 + random() % 10;
        for (std::size_t k = 0; k < length; ++k) s += alphabet[random() % alphabet.size()];
        expect_same_forms(s);
    }
    for (const char* s : {".inf", "-.inf", "+.Inf", ".INF", ".iNf", ".nan", ".NaN", "-.nan", "+.NAN", "1:59:59",
                          "1:60", "190:20:30.15", "0x_", "0b", "0x1F", "1.5e+3", "1.5e3", ".5E-10", "-.5",
                          "1_000.5_5", "08", "0o17", "1:3_0", "12:", ":30", "1::30", "1:30."})
        expect_same_forms(s);
}

std::string repeat_to(const std::string& unit, std::size_t length) {
    std::string s;
    while (s.size() < length) s += unit;
    s.resize(length);
    return s;
}

struct LongValue {
    const char* kind;
    std::string text;
};

std::vector<LongValue> million_character_values() {
    constexpr std::size_t kLength = 1'000'000;
    return {{"letters", repeat_to("abcdefghij", kLength)},
            {"digits", "1" + repeat_to("0123456789", kLength - 1)},
            {"mixed", repeat_to("a1_b2", kLength)},
            {"number with a fraction", repeat_to("12345", kLength / 2) + "." + repeat_to("5", kLength / 2)}};
}

// A million characters of letters, digits or both are written and read back as the text
// they are (quoted where they would read back as a number); written plainly in a file, a
// million digits are a whole number beyond 64 bits: only that setting is left out.
TEST(SettingsLongValues, MillionCharacterValuesRoundTripAndPlainDigitsAreLeftOut) {
    for (const auto& value : million_character_values()) {
        SCOPED_TRACE(value.kind);
        const Json tree{{"user", Json{{"name", value.text}, {"id", "u"}}}};
        EXPECT_EQ(yaml_io::parse(yaml_io::emit(tree)), tree);

        const auto plain = yaml_io::parse_settings("user:\n  name: " + value.text + "\n  id: u\n");
        if (value.text[0] == '1' && value.text.find('.') == std::string::npos) {
            EXPECT_EQ(plain.tree, (Json{{"user", Json{{"id", "u"}}}}));
            ASSERT_EQ(plain.ignored.size(), 1u);
            EXPECT_EQ(plain.ignored[0].rfind("user.name: whole number out of range: 1012345678", 0), 0u)
                << plain.ignored[0].substr(0, 200);
            EXPECT_LT(plain.ignored[0].size(), 200u) << "the message quotes the whole number";
            EXPECT_THROW(yaml_io::parse("a: " + value.text + "\n"), std::runtime_error);
        } else {
            EXPECT_TRUE(plain.ignored.empty());
            EXPECT_TRUE(plain.tree["user"].contains("name"));
        }
    }
}

// A whole number beyond 64 bits leaves out the setting that holds it, reached through maps
// only; the document itself is refused only where no setting holds it.
TEST(SettingsLongValues, OutOfRangeWholeNumbersLeaveOutOnlyTheirSetting) {
    const std::string big = "1000000000000000000000000000000";  // 1e30
    struct Case {
        std::string yaml;
        Json tree;
        std::vector<std::string> ignored;  // the paths named
    };
    const std::vector<Case> cases = {
        {"obs:\n  clear_after: " + big + "\n  lines: 2\n", Json{{"obs", Json{{"lines", 2}}}}, {"obs.clear_after"}},
        {"a: -9223372036854775809\nb: 18446744073709551615\n", Json{{"b", 18446744073709551615ull}}, {"a"}},
        {"a: !!int " + big + "\n", Json::object(), {"a"}},
        {"a: 0x1" + std::string(16, '0') + "\nb: 0b1\n", Json{{"b", 1}}, {"a"}},
        {"vocabulary:\n  terms: [Quill, " + big + "]\n  filter: mask\n",
         Json{{"vocabulary", Json{{"filter", "mask"}}}}, {"vocabulary.terms"}},
        {"v:\n  replacements:\n    - {find: a, replace: " + big + "}\n    - {find: b, replace: c}\n",
         Json{{"v", Json::object()}}, {"v.replacements"}},
        {"x: &n " + big + "\ny: *n\nz: [[*n]]\nw: 1\n", Json{{"w", 1}}, {"x", "y", "z"}},
        {"d:\n  <<: {a: " + big + "}\n  b: 1\n", Json{{"d", Json{{"b", 1}}}}, {"d.<<.a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto read = yaml_io::parse_settings(c.yaml);
        EXPECT_EQ(read.tree, c.tree);
        std::vector<std::string> paths;
        for (const auto& line : read.ignored) paths.push_back(line.substr(0, line.find(": ")));
        EXPECT_EQ(paths, c.ignored);
        EXPECT_THROW(yaml_io::parse(c.yaml), std::runtime_error);
    }
    for (const std::string& refused : {big + "\n", "- " + big + "\n", big + ": x\n", "a: 1\n" + big + ": x\n"}) {
        EXPECT_THROW(yaml_io::parse_settings(refused), std::runtime_error) << refused;
    }
}

// Lists far over any setting's limit still read, for the setting's own check to ignore;
// what a few lines of aliases can repeat stays bounded.
TEST(SettingsLongValues, LongListsReadAndAliasesStayBounded) {
    std::string terms = "vocabulary:\n  terms:\n";
    for (int i = 0; i < 100'000; ++i) terms += "    - term" + std::to_string(i) + "\n";
    const auto read = yaml_io::parse_settings(terms);
    EXPECT_EQ(read.tree["vocabulary"]["terms"].size(), 100'000u);

    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 6; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        std::string list;
        for (int k = 0; k < 10; ++k) list += (k ? ", " : "") + prev;
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + list + "]\n";
    }
    EXPECT_THROW(yaml_io::parse_settings(bomb), std::runtime_error);  // 10^6 values from 6 lines
}

// Through the store: the file starts, one warning line names the setting, the default stands
// in for it, and the rest of the file applies.
TEST(SettingsLongValues, TheStoreLoadsAFileWithAnOutOfRangeNumber) {
    test::TempHome home;
    const auto path = Config::user_dir() / "config.yaml";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "obs:\n  clear_after: 1000000000000000000000000000000\n  lines: 3\n";
    Config config;
    EXPECT_EQ(config.get_double("obs.clear_after", 8.0), 8.0);
    EXPECT_EQ(config.get_int("obs.lines", 2), 3);
    const auto warnings = config.load_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Warning: ", 0), 0u);
    EXPECT_NE(warnings[0].find("obs.clear_after"), std::string::npos);
}

}  // namespace
}  // namespace qm
