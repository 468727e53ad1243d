/*
 * Compares the YAML reader with PyYAML on a large set of documents. The documents come from a
 * hand-written table, generated extremes, and a settings file cut off at every byte. They all go
 * to one Python process, which returns for each either a tree with typed values or the reason for
 * refusing it. The test then parses the same documents with yaml_io::parse() and walks both trees
 * side by side. Results are matched by index, so the order of the documents must stay the same
 * throughout.
 */
#include "client/yaml_io.h"

#include "client/config.h"
#include "client/json_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// Returns the first interpreter that can import yaml, or an empty string if none can, in which
// case the test is skipped.
std::string python_with_yaml() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        // The import itself is the probe: Python exits with a nonzero status if the module is
        // missing, and its error text is discarded.
        const std::string command = std::string(candidate) + " -c 'import yaml' 2>/dev/null";
        if (std::system(command.c_str()) == 0) return candidate;
    }
    return "";
}

// The reference: Debian's python3-yaml `safe_load` (its pure YAML 1.1 loader), held to the
// rules of our settings model: a date or time is read as its text; tags other than YAML's own
// scalar and collection types are refused, and so are !!int and !!float texts not of their
// plain form; keys must be text; whole numbers must fit 64 bits; nesting and size have the
// reader's limits. Each result is the tree with every value typed, or "refused".
constexpr const char* kReference = R"(
import json, re, sys, yaml
from yaml.events import ScalarEvent
MAX_DEPTH, MAX_VALUES = int(sys.argv[2]), int(sys.argv[3])
CORE = 'tag:yaml.org,2002:'
INT = re.compile(r'[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+')
FLOAT = re.compile(r'[-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN)')
ALLOWED = {None, '!'} | {CORE + t for t in ('str', 'int', 'float', 'bool', 'null', 'seq', 'map')}

class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor(CORE + 'timestamp', lambda loader, node: loader.construct_scalar(node))

class Refused(Exception):
    pass

def check_tags(data):
    for event in yaml.parse(data, Loader=yaml.SafeLoader):
        tag = getattr(event, 'tag', None)
        if tag not in ALLOWED:
            raise Refused(tag)
        if isinstance(event, ScalarEvent):
            if tag == CORE + 'int' and not INT.fullmatch(event.value):
                raise Refused(tag)
            if tag == CORE + 'float' and not FLOAT.fullmatch(event.value):
                raise Refused(tag)

def enc(x, depth, count):
    count[0] += 1
    if count[0] > MAX_VALUES:
        raise Refused('size')
    if isinstance(x, bool):
        return ['b', x]
    if x is None:
        return ['n']
    if isinstance(x, int):
        if not -2**63 <= x < 2**64:
            raise Refused('range')
        return ['i', x]
    if isinstance(x, float):
        return ['f', repr(x)]
    if isinstance(x, str):
        x.encode('utf-8')
        return ['s', x]
    if depth >= MAX_DEPTH:
        raise Refused('depth')
    if isinstance(x, list):
        return ['l', [enc(v, depth + 1, count) for v in x]]
    if isinstance(x, dict):
        for k in x:
            if not isinstance(k, str):
                raise Refused('key')
            k.encode('utf-8')
        return ['m', [[k, enc(v, depth + 1, count)] for k, v in x.items()]]
    raise Refused(type(x).__name__)

results = []
for doc in json.load(open(sys.argv[1])):
    data = bytes.fromhex(doc)
    try:
        check_tags(data)
        results.append({'tree': enc(yaml.load(data, Loader=Loader), 0, [0])})
    except Exception as e:
        results.append({'refused': type(e).__name__ + ': ' + str(e)[:200]})
print(json.dumps(results))
)";

// Runs the reference script once over all documents and returns its results in the same order. The
// documents travel as hex text in a JSON file, because some hold NUL bytes or invalid UTF-8, which
// a JSON string could not carry unchanged.
Json reference_results(const std::string& python, const std::vector<std::string>& docs) {
    std::random_device rd;
    // A random number in the name keeps test runs that share the temporary directory apart.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-yaml-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    nlohmann::json hex = nlohmann::json::array();
    for (const auto& doc : docs) {
        std::string h;
        for (const unsigned char c : doc) {
            // Two digits for each byte, upper half first: 0xEF becomes "ef", which the script
            // turns back with bytes.fromhex().
            static const char* digits = "0123456789abcdef";
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        hex.push_back(std::move(h));
    }
    std::ofstream(dir / "docs.json") << hex.dump();
    std::ofstream(dir / "reference.py") << kReference;
    // The script takes the document file, the nesting limit and the value limit as its arguments,
    // in this order. Passing our own constants keeps both readers at the same limits if these
    // change.
    const std::string command = python + " '" + (dir / "reference.py").string() + "' '" +
                                (dir / "docs.json").string() + "' " + std::to_string(kMaxJsonNesting) +
                                " " + std::to_string(yaml_io::kMaxValues);
    // pclose() is the deleter, so the pipe is also closed if an exception leaves the function. A
    // null pointer from a failed popen() is not passed to it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[65536];
    std::size_t n = 0;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
    // Closes the pipe now and waits for the interpreter to end, before the directory with its
    // files is removed.
    pipe.reset();
    std::filesystem::remove_all(dir);
    // If the script printed nothing, for example because it failed at the start, this throws and
    // the test fails instead of comparing nothing.
    return Json::parse(output);
}

// Empty when `ours` is the reference's typed tree, else where and how they differ.
std::string mismatch(const Json& ours, const Json& ref, const std::string& at = "/") {
    // A reference value is a list of a kind letter and its content, such as ["i", 12] or ["s",
    // "x"]; null is just ["n"].
    const std::string kind = ref[0];
    // Puts the path in front of the message: "/a/0/" is the first entry of the list under key "a".
    auto differ = [&](const std::string& what) { return at + ": ours " + ours.dump() + ", reference " + what; };
    if (kind == "n") return ours.is_null() ? "" : differ("null");
    if (kind == "b") return ours.is_boolean() && ours == ref[1] ? "" : differ(ref[1].dump());
    // The decimal texts are compared, so it does not matter whether a number is stored as signed
    // or unsigned, and 18446744073709551615 is compared without rounding.
    if (kind == "i")
        return (ours.is_number_integer() || ours.is_number_unsigned()) && ours.dump() == ref[1].dump() ? ""
                                                                                                   : differ(ref[1].dump());
    if (kind == "f") {
        // The script sends floats as text, since JSON has no infinity or NaN; strtod() reads "inf"
        // and "nan" as well as ordinary numbers.
        const double expected = std::strtod(ref[1].get<std::string>().c_str(), nullptr);
        // An integer is refused even if its value is equal: 3.0 must not be read as 3.
        if (!ours.is_number_float()) return differ("float " + ref[1].get<std::string>());
        const double got = ours.get<double>();
        // NaN is unequal even to itself, so it needs its own test. Otherwise the bytes are
        // compared, which tells -0.0 from 0.0 where == would not.
        const bool same = (std::isnan(got) && std::isnan(expected)) ||
                          std::memcmp(&got, &expected, sizeof got) == 0;
        return same ? "" : differ("float " + ref[1].get<std::string>());
    }
    if (kind == "s") return ours.is_string() && ours == ref[1] ? "" : differ(ref[1].dump());
    if (kind == "l") {
        // The sizes are compared first, so the loop can index both lists without running past the
        // shorter one.
        if (!ours.is_array() || ours.size() != ref[1].size()) return differ("a list of " + std::to_string(ref[1].size()));
        for (std::size_t i = 0; i < ours.size(); ++i)
            if (auto m = mismatch(ours[i], ref[1][i], at + std::to_string(i) + "/"); !m.empty()) return m;
        return "";
    }
    // Only the kind "m" is left here. The script sends a map as a list of [key, value] pairs,
    // which preserves its order.
    if (!ours.is_object() || ours.size() != ref[1].size()) return differ("a map of " + std::to_string(ref[1].size()));
    std::size_t i = 0;
    for (const auto& [key, value] : ours.items()) {
        // Both maps are walked in step, so key order counts too. For a repeated key the reference
        // keeps the first position and the last value: "a: 1, b: 0, a: 2" would give a = 2, then b
        // = 0.
        const auto& pair = ref[1][i++];
        if (key != pair[0]) return differ("key " + pair[0].dump() + " here");
        if (auto m = mismatch(value, pair[1], at + key + "/"); !m.empty()) return m;
    }
    return "";
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A settings file as the program writes it, with the kinds of values users put there.
std::string real_settings_file() {
    // Starts from the built-in tree, so new default settings are covered without a change here.
    Json tree = Config::_get_default_config();
    tree["updates"]["skipped_versions"] = Json::array({"2.0.20", "2.1.0"});
    // The token mixes a colon, a slash and both kinds of quotes, which the writer must quote or
    // escape. The all-digit start of the key must not make it a number.
    tree["remote"] = Json{{"mode", "byok"}, {"server_url", "https://proxy.example/api"},
                          {"auth_token", "tok:en/\"x\" 'y'"}, {"byok_api_key", "0123abcd"}};
    // Without quotes the "#" would start a comment and the value would read as null.
    tree["display"]["text_color"] = "#FFFFFF";
    tree["display"]["fade_after_seconds"] = 7.5;
    tree["user"]["name"] = "Zoë O'Neil";
    tree["web_server"] = Json{{"host", "127.0.0.1"}, {"port", 8080}};
    return yaml_io::emit(tree);
}

std::vector<std::string> tricky_documents() {
    // No expected result stands beside a document, because the reference decides it; a new case
    // needs only its text. Documents with NUL bytes are built with an explicit length, as a plain
    // literal would end at the first NUL. The UTF-16 one has 2 bytes of byte order mark and 5
    // characters of 2 bytes, 12 in all.
    std::vector<std::string> docs = {
        // Cut short and unclosed.
        "key: 'unterminated\n", "key: 'unterminated", "key: \"unterminated\n", "key: [a, b\n",
        "key: {a: 1\n", "key: [a, {b: c]\n", "key: \"a\\\n", "a: |\n", "a: >\n  b\n", "a: &\n", "a: *\n",
        // Tabs and indentation.
        "a:\n\tb: 1\n", "a:\n  b:\t1\n", "a: 1\t# c\n", "\ta: 1\n", "a: [1,\t2]\n", "a:\t1\n",
        "a:\n  b: 1\n c: 2\n", "a:\n  - 1\n - 2\n", "a: 1\n b: 2\n", "a:\n  b: 1\n    c: 2\n",
        // Duplicate keys, BOM, line ends.
        "a: 1\na: 2\n", "a:\n  b: 1\na:\n  c: 2\nb: 0\n", "\xEF\xBB\xBF" "a: 1\n", "a: \xEF\xBB\xBF" "1\n",
        "a: 1\r\nb: 2\r\n", "a: 1\rb: 2\r", std::string("\xFF\xFE" "a\0:\0 \0" "1\0\n\0", 12),
        // Words and numbers of YAML 1.1.
        "[yes, no, on, off, y, n, Yes, YES, yEs, true, False, TRUE, tRue, ~, null, Null, NULL, nUll, '', ]\n",
        "[0o17, 017, 08, 0x1F, 0X1F, 0b101, 0b_, 1_000, 1__0_, -0, +12, 0_, -0x_1, 0b2]\n", "a: 0x_\n",
        "[1:30, 1:30.5, 190:20:30, 1:60, -1:30, 1_0:30, 1:3_0, 0:30.]\n",
        "[99999999999999999999]\n", "[18446744073709551615, -9223372036854775808, 9223372036854775807]\n",
        "[18446744073709551616]\n", "[-9223372036854775809]\n",
        "[1.5, 1., .5, -.5, +.5, ._5, 1e3, 1.0e3, 1.0e+3, 1.0E-3, 1.5e-400, 1.0e+400, 6.02e+23, 1.e5]\n",
        "[.inf, -.inf, +.inf, .Inf, .INF, .iNf, .nan, .NaN, -.nan, 1_000.5_5, 0.1, 3.0, -0.0, 1.5_e+3]\n",
        "a: .\nb: -.\nc: +.\nd: ..5\n",
        // Dates and times.
        "a: 2002-12-14\nb: 2001-12-14t21:59:43.10-05:00\nc: 2002-13-45\nd: 2001-12-14 21:59:43.10 -5\n",
        "2002-12-14: x\n", "a: 2002-1-1\n",
        // Tags.
        "[!!str 123, !!int '12', !!float '1.5', !!bool yes, !!bool YeS, !!null x, !!str , ! 12, ! '12']\n",
        "[!!str, a]\n", "{!!str : a}\n", "[!!int]\n", "a: !!str\n",
        "a: !!int 1.5\n", "a: !!int 0o17\n", "a: !!float 1\n", "a: !!bool maybe\n", "a: !!binary aGVsbG8=\n",
        "a: !!timestamp 2002-12-14\n", "a: !!set {b}\n", "a: !!omap [b: 1]\n", "a: !custom x\n",
        "a: !!str [b]\n", "a: !!map [b]\n", "a: !!seq {b: 1}\n", "a: !<tag:yaml.org,2002:str> 5\n",
        "%TAG !e! tag:yaml.org,2002:\n---\na: !e!int 5\n", "a: !!python/object:os.system x\n",
        // Anchors, aliases and merge keys.
        "a: &x 1\nb: *x\n", "a: *x\n", "a: &x [1, *x]\n", "a: &x 1\nb: &x 2\n",
        "base: &b {a: 1, b: 2}\nd:\n  <<: *b\n  b: 3\n", "a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nc:\n  z: 3\n  <<: [*a, *b]\n",
        "a:\n  <<: 5\n", "a:\n  <<: [1]\n", "a: <<\n", "- <<\n", "=: 1\n", "a: =\n", "'<<': 1\n",
        "a: &m <<\n", "k: &m <<\nb:\n  *m : {c: 1}\n", "a:\n  <<: {b: 1}\n  <<: {c: 2}\n",
        // Keys that are not text.
        "1: a\n", "~: a\n", "yes: a\n", "[a]: b\n", "? {a: 1}\n: b\n", "1.5: x\n", "'1': a\n", "? a\n", "{a, b}\n",
        // Documents and directives.
        "- a\n- b\n", "just text\n", "", "---\n", "--- \n...\n", "a: 1\n---\nb: 2\n", "%YAML 1.1\n---\na: 1\n",
        "%YAML 2.0\n---\na: 1\n", "%YAML 1.2\n---\na: 1\n", "a: 1\n...\n", "# only a comment\n", "...\n", "---\n---\n",
        // Texts.
        "a: \"\\ud800\"\n", "a: \"\\U0001F600\"\n", "a: \"\\x00\"\n", "a: \"\\xe9\\N\\_\\L\\P\"\n", "a: \"\\q\"\n",
        "a: \x01\n", "a: \xff\n", "a: \xc3\n", "a: \xed\xa0\x80\n", std::string("a: b\0c\n", 7), "a: \x7f\n",
        "a: \xc2\x85\n", "a: b\n  c\n", "a: >\n  b\n  c\n\n  d\n", "a: |+\n  b\n\n", "a: 'it''s'\n", "a: b: c\n",
        "a: -b\n", "a: - b\n", "a: @b\n", "a: `b\n", "a: b #c\n", "a: b#c\n", "a: \"x\" y\n", "{a: 1}: b\n",
        "a: [1, 2,]\n", "a: {b: 1,}\n", "a: ,b\n", "- - - x\n", "a:\n", ": a\n", "a: [b: c, d]\n", "[a: b]: c\n",
        "a: [http://x.y/z?q=1]\n", "a: {b:c}\n", "a: {\"b\":c}\n", "a: b\xc2\xa0\n", "a: '\n  b\n  c'\n",
        "a: \"b\n  \n  c\"\n", "a: %b\n", "a: !\n", "a: ! b\n", "? |\n  k\n: v\n",
        // Flow collections and tabs where the two kinds of reader part.
        "[a:b]\n", "{a:b: c}\n", "[a?]\n", "[a?b, c]\n", "{a?: b}\n", "[?a]\n", "[? a]\n", "a: b?c\n",
        "[a#b]\n", "[a, b]c\n", "{a: b}c\n", "[a\n, b]\n", "a: b\tc\n", "a: \"b\tc\"\n", "a: 'b\n\tc'\n",
        "a: |\n  b\tc\n", "a: |\n\tb\n", "# a\tb\na: 1 #\tc\n", "a: b#c\td\n", "-\ta\n", "- a\t\n",
        "a: &x\t1\n", "%YAML\t1.1\n---\na: 1\n", "a:\n  - b\n  -\tc\n", "a: >\n  b\n\t\n  c\n",
    };
    // Long, deep and repeated.
    std::string many;
    // A single flat map with 20000 distinct keys, so it is large in entries but not in depth.
    for (int i = 0; i < 20000; ++i) many += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    docs.push_back(many);
    // Large in bytes but tiny in values: the script counts the map and one string.
    docs.push_back("a: " + std::string(100000, 'x') + "\n");
    // Either side of the size limit: a map, a list of 999 and a list of copies of it.
    const std::string thousand = "a: &a [" + repeat("1, ", 998) + "1]\nb: [";
    docs.push_back(thousand + repeat("*a, ", 98) + "*a]\n");  // 100000 values
    docs.push_back(thousand + repeat("*a, ", 99) + "*a]\n");
    // The outer map is one level, so depth - 1 lists are added: a depth of 50 is the map and 49
    // nested lists. The two middle depths are the last one accepted and the first one refused.
    for (std::size_t depth : {std::size_t{50}, kMaxJsonNesting, kMaxJsonNesting + 1, std::size_t{1000}})
        docs.push_back("a: " + repeat("[", depth - 1) + repeat("]", depth - 1) + "\n");
    std::string block;
    // Nesting by indentation instead of brackets: k0 starts at column 0 and k149 at column 298, so
    // the final value at 300 spaces belongs to k149.
    for (int i = 0; i < 150; ++i) block += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
    docs.push_back(block + std::string(300, ' ') + "v\n");
    // A few hundred bytes that stand for a huge tree. a0 holds 10 strings and each later list
    // names the one before it ten times, so a8 stands for 10^9 strings. The value limit has to
    // stop the reading long before that.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + repeat(prev + ", ", 9) + prev + "]\n";
    }
    docs.push_back(bomb);
    return docs;
}

// Every document is read to the same tree, with the same types, as the reference reads it,
// or refused by both.
TEST(YamlReaderTest, ReadsWhatTheReferenceLoaderReads) {
    const std::string python = python_with_yaml();
    if (python.empty()) GTEST_SKIP() << "python3-yaml is not installed";
    std::vector<std::string> docs = tricky_documents();
    const std::string real = real_settings_file();
    // Includes both ends: a cut of 0 gives an empty document and the last one the whole file. Each
    // cut between them is a file whose writing stopped at that byte.
    for (std::size_t cut = 0; cut <= real.size(); ++cut) docs.push_back(real.substr(0, cut));
    const Json reference = reference_results(python, docs);
    // Results are matched by index below, so a different count would pair documents with the wrong
    // results or read past the end.
    ASSERT_EQ(reference.size(), docs.size());

    // Agreement alone would prove little if one outcome were almost absent, so both are counted
    // and held to a minimum at the end.
    std::size_t read = 0, refused = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Names the failing document by number and shows its first 300 bytes. The replace handler
        // is needed because dump() throws on invalid UTF-8 by default, and some documents contain
        // it.
        SCOPED_TRACE("document " + std::to_string(i) + ": " + nlohmann::json(docs[i].substr(0, 300)).dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace));
        // An empty optional means refused. A null tree could not serve as that sign, because a
        // document may be read as null.
        std::optional<Json> ours;
        std::string error;
        // Only std::runtime_error counts as a refusal. An exception of another type, such as one
        // from the JSON library, leaves the test and fails it.
        try {
            ours = yaml_io::parse(docs[i]);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const auto& expected = reference[i];
        if (expected.contains("refused")) {
            ++refused;
            // The text after << is evaluated only when the check fails, which is when ours holds a
            // tree, so ours->dump() never runs on an empty optional.
            EXPECT_FALSE(ours) << "read as " << ours->dump().substr(0, 300) << "; the reference refused: "
                               << expected["refused"].get<std::string>();
        } else if (!ours) {
            ADD_FAILURE() << "refused (" << error << "); the reference read "
                          << expected["tree"].dump().substr(0, 300);
        } else {
            ++read;
            // Comparing with the empty string makes a failure print the path and both values.
            EXPECT_EQ(mismatch(*ours, expected["tree"]), "");
        }
    }
    // The table holds both kinds in number.
    EXPECT_GT(read, 200u);
    EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace qm
