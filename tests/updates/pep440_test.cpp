/*
 * Holds Pep440Version to two standards: the answers of Python's packaging library and a short
 * hand-written ordering. The sample texts go to a temporary JSON file, a small Python script turns
 * them into a table of normal forms, errors and pairwise orders, and the first test compares the
 * class with that table text by text, then pair by pair. When no suitable interpreter is found
 * that test is skipped, while the second still runs because it needs nothing from Python.
 */
#include "outbound/pep440.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// Texts that exercise every part of the grammar, its spellings and its limits.
const std::vector<std::string> kVersions = {
    "2.0.19", "2.0.9", "2.1.0", "2.1", "2.1.0.0", "v2.1.0", "V2.1.0", "  2.1.0\n", "1.0", "1.0.0", "1",
    "1.0a1", "1.0A1", "1.0alpha1", "1.0-alpha-1", "1.0.a.1", "1.0a", "1.0b2", "1.0beta2", "1.0c1", "1.0pre1",
    "1.0preview1", "1.0rc1", "1.0RC1", "1.0rc", "1.0.post1", "1.0post1", "1.0-1", "1.0-post-1", "1.0.rev1",
    "1.0r1", "1.0.post", "1.0.dev1", "1.0dev", "1.0-dev-2", "1.0a1.dev1", "1.0rc1.post2.dev3", "1.0.post1.dev1",
    "1!1.0", "0!1.0", "2!0.1", "1.0+local", "1.0+LOCAL.1", "1.0+abc.5", "1.0+abc.05", "1.0+5", "1.0+abc-def_1",
    "1.0+1.abc", "1.0+1", "1.0+1.0", "01.002.0003", "1.0.0000", "99999999999999999999999.0",
    "100000000000000000000000.0", "0.0", "1.0.dev0", "1.0a0", "1.0b0", "1.0rc0", "1.0.post0", "1.0a1.post1",
    "1.0a12", "1.0a2",
    // Not versions:
    "nightly", "v", "", "1.0+", "1..0", "1.0-", "1.0_", "vv2.1", "1.0+abc..1", "1.0+a b", "1.0.0-beta.1+",
    "latest", "2.0.x", "1.0a1a1", "1!", "!1.0", "1.0 dev", "+local", "1.0.post-1", "ver1.0",
};

// Returns the first interpreter that can import packaging, or an empty string when neither can.
// The exit status is 0 only if the interpreter started and the import worked, so one probe covers
// both.
std::string python_with_packaging() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string command = std::string(candidate) + " -c 'import packaging.version' 2>/dev/null";
        if (std::system(command.c_str()) == 0) return candidate;
    }
    return "";
}

// Asks python3-packaging for the normal form of each text (or its error) and the order
// of every pair of valid ones.
Json reference_table(const std::string& python) {
    std::random_device rd;
    // The random suffix keeps test runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-pep440-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    {
        // Both streams are temporaries, closed at the end of their statements, so the files are
        // complete before Python opens them.
        std::ofstream(dir / "versions.json") << Json(kVersions).dump();
        // The order table is keyed by the two texts joined with a NUL, which none of the samples
        // contains. Its values are 1, 0 or -1: "2.1" against "2.1.0" gives 0.
        std::ofstream(dir / "reference.py") << R"(
import json, sys
from packaging.version import Version, InvalidVersion
texts = json.load(open(sys.argv[1]))
parsed, out = {}, {"versions": {}, "order": {}}
for t in texts:
    try:
        v = Version(t); parsed[t] = v; out["versions"][t] = {"str": str(v), "public": v.public}
    except InvalidVersion as e:
        out["versions"][t] = {"error": str(e)}
for a in parsed:
    for b in parsed:
        out["order"][a + "\x00" + b] = (parsed[a] > parsed[b]) - (parsed[a] < parsed[b])
print(json.dumps(out))
)";
    }
    const std::string command = python + " '" + (dir / "reference.py").string() + "' '" + (dir / "versions.json").string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    // The output is one long line, so fgets delivers it in pieces. Python writes the NUL in the
    // keys as an escape, so no piece is cut short when appended as a C string.
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    pipe.reset();
    std::filesystem::remove_all(dir);
    // If Python printed nothing, parsing throws and the test fails instead of comparing with an
    // empty table.
    return Json::parse(output);
}

TEST(Pep440Test, AgreesWithTheReferenceImplementation) {
    const std::string python = python_with_packaging();
    if (python.empty()) GTEST_SKIP() << "python3-packaging is not installed";
    const Json reference = reference_table(python);

    std::vector<std::pair<std::string, Pep440Version>> valid;
    for (const auto& text : kVersions) {
        SCOPED_TRACE("'" + text + "'");
        const Json& expected = reference["versions"][text];
        if (expected.contains("error")) {
            // EXPECT_THROW would check only the type; catching by hand lets the message be
            // compared with Python's too.
            try {
                Pep440Version version(text);
                ADD_FAILURE() << "accepted as " << version.str();
            } catch (const InvalidVersion& e) {
                EXPECT_EQ(e.what(), expected["error"].get<std::string>());
            }
            continue;
        }
        const Pep440Version version(text);
        EXPECT_EQ(version.str(), expected["str"]);
        EXPECT_EQ(version.public_version(), expected["public"]);
        valid.emplace_back(text, version);
    }
    // Guards against an almost empty list, with which the pair loop below would pass without
    // testing much.
    ASSERT_GT(valid.size(), 50u);
    for (const auto& [a_text, a] : valid) {
        for (const auto& [b_text, b] : valid) {
            // The NUL needs an explicit length, since a "\0" literal would be appended as an empty
            // string.
            const int expected = reference["order"][a_text + std::string(1, '\0') + b_text];
            const auto order = a <=> b;
            const int actual = order < 0 ? -1 : order > 0 ? 1 : 0;
            EXPECT_EQ(actual, expected) << "'" << a_text << "' vs '" << b_text << "'";
        }
    }
}

// Orderings that matter for releases, independent of the reference.
TEST(Pep440Test, ReleaseOrderingIsNumeric) {
    // Neighbours show one rule each: 2.0.9 is below 2.0.19 although it sorts higher as text, a
    // numeric local part (+5) beats a word (+abc), and epoch 1 lifts 1!0.1 above 2.1.0.
    const std::vector<std::string> ascending = {"1.0.dev0", "1.0a1.dev1", "1.0a1", "1.0a2", "1.0a12", "1.0b1",
                                                "1.0rc1", "1.0", "1.0+abc", "1.0+5", "1.0.post1.dev1",
                                                "1.0.post1", "2.0.9", "2.0.19", "2.1.0", "1!0.1"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(Pep440Version(ascending[i]), Pep440Version(ascending[i + 1])) << ascending[i];
    }
    // Neither the prefix letter nor trailing zeros count towards equality.
    EXPECT_EQ(Pep440Version("V2.1.0"), Pep440Version("2.1"));
    EXPECT_THROW(Pep440Version("nightly"), InvalidVersion);
}

}  // namespace
}  // namespace qm
