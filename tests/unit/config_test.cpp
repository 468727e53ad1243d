/*
 * Exercises the settings store against real files, from the first start through reads, updates,
 * migration and reset. A TempHome is declared before the Config, so the store finds its
 * config.yaml and fonts directory under home.user_dir(). Changes go in through set(), update() or
 * reset_to_default(), and a second Config built afterwards reads the file again, which shows what
 * was really saved and not just held in memory. Failure tests take the tree or the file's text
 * before the call and compare it afterwards. The YAML reader is also called directly for scalar
 * rules and refusals.
 */
#include "client/config.h"

#include "client/yaml_io.h"
#include "support/files.h"
#include "support/settings_saves.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace qm {
namespace {

using test::read_all;
using test::write_all;

namespace fs = std::filesystem;
using Json = Config::Value;

// Masks off the file type bits, so that the result can be compared directly with an octal mode
// such as 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(ConfigTest, FirstStartWritesTheBuiltInTreeOwnerOnly) {
    test::TempHome home;
    Config config;
    const fs::path file = home.user_dir() / "config.yaml";
    EXPECT_EQ(config.config_path(), file);
    EXPECT_TRUE(fs::is_directory(home.user_dir() / "fonts"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(config.get("display.max_lines"), 100);
    EXPECT_EQ(config.str(), "Config(path=" + file.string() + ")");

    const std::string text = read_all(file);
    // With a start position of 0, rfind() can match only at index 0, so this is a "starts with"
    // check. It fixes the order of the first keys, the two-space indent and the quoted form of an
    // empty string.
    EXPECT_EQ(text.rfind("user:\n  name: User\n  id: \"\"\naudio:\n", 0), 0u) << text;
    // The ".0" has to be written: a bare 3 would be read back as an integer.
    EXPECT_NE(text.find("  chunk_duration: 3.0\n"), std::string::npos);
    EXPECT_NE(text.find("  skipped_versions: []\n"), std::string::npos);
    std::vector<std::string> sections;
    // Opens the same file by explicit path. The keys are collected in the order of the tree and
    // compared as a vector, so a section that moves fails the test just as a missing one does.
    const Json tree = Config(file).config();
    for (const auto& [key, value] : tree.items()) sections.push_back(key);
    EXPECT_EQ(sections, (std::vector<std::string>{"user", "audio", "noise_suppression", "transcription",
                                                  "processing", "server_sync", "display", "updates"}));
}

TEST(ConfigTest, EveryValueReadsBackWithItsType) {
    test::TempHome home;
    // The first strings look like other types: written without quotes, "123", "true", "null" and
    // "yes" would come back as a number, a boolean, null and a boolean. "#4CAF50" would start a
    // comment. The control characters, U+0085 and the byte order mark test escaping, and 1e20 and
    // 1e-7 test that floats are written in a form that reads back as a float.
    const Json values = Json::array({"123", "true", "null", "", "yes", "3.0", "a b", "#4CAF50",
                                     "caf\xC3\xA9", "line\nbreak", "ctl\x01\x7f\xc2\x85\xef\xbb\xbf\t\r", 3.0, 0.7, 1e20, 1e-7, -2.5, 42,
                                     -7, true, false, nullptr, Json::array(), Json::object(),
                                     Json::array({"x", 1}), Json{{"nested", Json{{"k", "v"}}}}});
    {
        // The writing store lives in its own scope and is gone before the file is read again, so
        // the values below can come only from the file.
        Config config;
        for (std::size_t i = 0; i < values.size(); ++i) config.set("t.k" + std::to_string(i), values[i]);
    }
    Config reread;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The default is a text that is not among the values, so a lost key cannot pass for the
        // stored null.
        const Json got = reread.get("t.k" + std::to_string(i), "missing");
        EXPECT_EQ(got, values[i]) << i;
        // The JSON library compares numbers across types, so 3 == 3.0 holds. Without this check a
        // float saved as an integer would go unnoticed.
        EXPECT_EQ(got.type(), values[i].type()) << i;
    }
}

TEST(ConfigTest, ReadsPlainScalarsByYaml11Rules) {
    // The quotes make g a string although 12 alone is a number, and 0x1f is 1 * 16 + 15 = 31.
    const Json tree = yaml_io::parse("a: yes\nb: off\nc: 1.5\nd: 10\ne: ~\nf: 0x1f\ng: '12'\nh: 1e3\ni: .inf\n");
    EXPECT_EQ(tree["a"], true);
    EXPECT_EQ(tree["b"], false);
    EXPECT_EQ(tree["c"], 1.5);
    EXPECT_EQ(tree["d"], 10);
    EXPECT_TRUE(tree["e"].is_null());
    EXPECT_EQ(tree["f"], 31);
    EXPECT_EQ(tree["g"], "12");
    EXPECT_EQ(tree["h"], "1e3");  // a float needs a "."
    EXPECT_TRUE(std::isinf(tree["i"].get<double>()));
    EXPECT_THROW(yaml_io::parse("a: !custom x\n"), std::runtime_error);
    EXPECT_THROW(yaml_io::parse("a: [unclosed\n"), std::runtime_error);
    // Found by fuzzing: invalid UTF-8 in a key used to load, then fail to write back.
    EXPECT_THROW(yaml_io::parse("updates:\n  skipped_ver\xef\x83ons: []\n"), std::runtime_error);
    EXPECT_THROW(yaml_io::parse(std::string("user:\n  name: Us\x01\x00r\n", 17)), std::runtime_error);
    // The C++ literal hands over a backslash and a "t"; the YAML reader turns the pair into one
    // tab because the scalar is in double quotes.
    EXPECT_EQ(yaml_io::parse("a: \"tab\\there\"\n")["a"], "tab\there");
}

TEST(ConfigTest, GetFollowsMapsOnly) {
    test::TempHome home;
    Config config;
    config.set("x.nothing", nullptr);
    EXPECT_TRUE(config.get("display").is_object());
    // max_lines holds a number, so the path cannot go on through it and the caller's default comes
    // back instead of an error. set() treats the same path differently: it throws.
    EXPECT_EQ(config.get("display.max_lines.deeper", "d"), "d");
    EXPECT_EQ(config.get("user.name.x", 5), 5);
    // A stored null counts as present. The default stands in only for a path that does not exist.
    EXPECT_TRUE(config.get("x.nothing", "d").is_null());
    EXPECT_EQ(config.get("no.such.key", 7), 7);
    EXPECT_FALSE(config.config()["no"].is_object());  // the default is never stored
}

TEST(ConfigTest, SetCreatesSectionsAndReplacesWholeValues) {
    test::TempHome home;
    Config config;
    // The built-in tree has no "remote" section, so set() must create the map on the way to the
    // last key.
    config.set("remote.auth_token", "t");
    EXPECT_EQ(Config().get("remote"), (Json{{"auth_token", "t"}}));
    // Replaces the whole section with a number. Nothing is merged, so the lookup of
    // display.max_lines below no longer finds the built-in 100 and returns the default 50.
    config.set("display", 5);
    EXPECT_EQ(config.get("display.max_lines", 50), 50);
    EXPECT_EQ(Config().get("display"), 5);
}

TEST(ConfigTest, SetThroughANonMapFailsAndChangesNothing) {
    test::TempHome home;
    Config config;
    const std::string before = read_all(config.config_path());
    EXPECT_THROW(config.set("display.max_lines.deeper", 1), std::runtime_error);
    // The number that blocks the path must survive; it is not turned into a map to make room for
    // "deeper".
    EXPECT_EQ(config.get("display.max_lines"), 100);
    EXPECT_EQ(read_all(config.config_path()), before);
}

TEST(ConfigTest, UpdateAppliesEveryPathAndSavesOnce) {
    test::TempHome home;
    Config config;
    // Created after the Config, so the file written at first start is not part of the count.
    test::SettingsSaves saves(config.config_path());
    config.update({{"display.font_size", 24}, {"remote.mode", "byok"}, {"user.name", "Ann"}});
    EXPECT_EQ(saves.take(), 1);
    const Json reread = Config().config();
    // The whole tree is compared, so the update must have reached memory and file alike and left
    // the other sections equal in both.
    EXPECT_EQ(reread, config.config());
    EXPECT_EQ(reread["display"]["font_size"], 24);
    EXPECT_EQ(reread["remote"], (Json{{"mode", "byok"}}));
    EXPECT_EQ(reread["user"]["name"], "Ann");
    // With nothing to change the file is not rewritten; take() then reports 0, since the earlier
    // save was already counted.
    config.update({});
    EXPECT_EQ(saves.take(), 0);
}

// A path through a value that is not a map, or a save that fails, leaves both the tree in
// memory and the file as they were: no key of the update is applied.
TEST(ConfigTest, UpdateIsAllOrNothing) {
    test::TempHome home;
    Config config;
    test::SettingsSaves saves(config.config_path());
    const Json before = config.config();
    const std::string file_before = read_all(config.config_path());

    // Joins a path that could be applied with one that cannot. If the store changed its tree path
    // by path, "Bob" could remain after the exception.
    EXPECT_THROW(config.update({{"user.name", "Bob"}, {"display.max_lines.deeper", 1}}),
                 std::runtime_error);
    EXPECT_EQ(config.config(), before);

    // A directory where the save's temporary file goes makes the save fail.
    fs::path blocker = config.config_path();
    // Must match the name the save gives its temporary file: the settings path, then ".tmp-" and
    // the process id. With any other name the save would succeed and the test would fail.
    blocker += ".tmp-" + std::to_string(::getpid());
    fs::create_directory(blocker);
    // Both paths are valid here, so the failure comes from writing the file, after the new values
    // were accepted. The tree in memory must still be the old one.
    EXPECT_THROW(config.update({{"user.name", "Cid"}, {"remote.mode", "managed"}}), std::system_error);
    EXPECT_EQ(config.config(), before);
    fs::remove(blocker);

    EXPECT_EQ(read_all(config.config_path()), file_before);
    // Covers both failed updates: neither of them may have replaced the settings file.
    EXPECT_EQ(saves.take(), 0);
}

// Temporary files that killed saves left behind are removed when the store is built; those
// of a live process, and files of other naming, are not.
TEST(ConfigTest, ConstructionRemovesTemporariesOfDeadProcessesOnly) {
    test::TempHome home;
    { Config config; }
    // Gives a process id that was real but is no longer in use. The child leaves by _exit(), which
    // skips the test program's exit handlers, and waitpid() reaps it; an unreaped child would
    // still exist as a zombie.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const fs::path dir = home.user_dir();
    const std::vector<std::string> stale{"config.yaml.tmp-" + std::to_string(dead)};
    // The parent process is alive, so its temporary file may still be in use. The others miss the
    // pattern in one way each: text after the number, no number, another base name, and no
    // temporary suffix at all.
    const std::vector<std::string> kept{"config.yaml.tmp-" + std::to_string(::getppid()),
                                        "config.yaml.tmp-" + std::to_string(dead) + "x",
                                        "config.yaml.tmp-", "other.yaml.tmp-" + std::to_string(dead),
                                        "notes.txt"};
    for (const auto& name : stale) write_all(dir / name, "half");
    for (const auto& name : kept) write_all(dir / name, "keep");
    // The cleanup runs in this constructor, so the files have to be in place before it.
    Config config;
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(read_all(dir / name), "keep") << name;
}

TEST(ConfigTest, SaveKeepsExistingPermissionsAndLeavesNoTemporaryFiles) {
    test::TempHome home;
    Config config;
    // Differs from the 0600 of a newly created settings file, so a save that applied its default
    // mode would show.
    fs::permissions(config.config_path(), fs::perms(0640));
    config.set("user.name", "Ann");
    EXPECT_EQ(mode_of(config.config_path()), 0640u);
    std::size_t entries = 0;
    // Counts direct entries only. A temporary file left beside config.yaml would raise the count
    // to 3.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.user_dir())) ++entries;
    EXPECT_EQ(entries, 2u);  // config.yaml and fonts
}

TEST(ConfigTest, EmptyFileGivesEmptyTreeAndIsNotWritten) {
    test::TempHome home;
    // The file exists before the store is built, so this is not a first start and the built-in
    // tree is not used.
    write_all(home.user_dir() / "config.yaml", "");
    Config config;
    EXPECT_TRUE(config.config().empty());
    // The caller's 50 comes back and not the built-in 100: defaults are not merged into a file
    // that lacks them.
    EXPECT_EQ(config.get("display.max_lines", 50), 50);
    EXPECT_EQ(read_all(config.config_path()), "");
}

TEST(ConfigTest, TopLevelThatIsNotAMapIsRefusedAndKept) {
    for (const std::string content : {"- a\n- b\n", "just text\n", "42\n"}) {
        test::TempHome home;
        const fs::path file = home.user_dir() / "config.yaml";
        write_all(file, content);
        try {
            Config config;
            // Reached only if the constructor accepts the content. ADD_FAILURE() records the
            // failure without leaving the test, so the remaining contents are still tried.
            ADD_FAILURE() << "accepted " << content;
        } catch (const std::runtime_error& e) {
            // The message must name the file, so that the user can tell which one to repair.
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos);
        }
        EXPECT_EQ(read_all(file), content);
    }
}

TEST(ConfigTest, MigratesTheOldRemoteSection) {
    struct Case {
        std::string yaml;
        Json expected_remote;
    };
    // In the first case enabled: true becomes mode "managed" and api_key moves to byok_api_key,
    // while the absent fallback_to_local becomes true. In the second, enabled: false becomes
    // "local", the given fallback_to_local: false is kept, and the absent texts become empty.
    // Model and language have fixed starting values in both.
    const std::vector<Case> cases{
        {"remote_processing:\n  enabled: true\n  server_url: u\n  api_key: k\n",
         Json{{"mode", "managed"}, {"server_url", "u"}, {"auth_token", ""}, {"byok_api_key", "k"},
              {"deepgram_model", "nova-2"}, {"language", "en-US"}, {"fallback_to_local", true}}},
        {"remote_processing:\n  enabled: false\n  fallback_to_local: false\n",
         Json{{"mode", "local"}, {"server_url", ""}, {"auth_token", ""}, {"byok_api_key", ""},
              {"deepgram_model", "nova-2"}, {"language", "en-US"}, {"fallback_to_local", false}}},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        write_all(home.user_dir() / "config.yaml", "user:\n  name: A\n" + c.yaml);
        Config config;
        EXPECT_EQ(config.get("remote"), c.expected_remote);
        // A second store shows that the migration was saved: the file holds the new section and no
        // longer the old one.
        const Json reread = Config().config();
        EXPECT_FALSE(reread.contains("remote_processing"));
        EXPECT_EQ(reread["remote"], c.expected_remote);
    }
}

TEST(ConfigTest, MigrationLeavesOtherShapesAlone) {
    // The first file already has a "remote" section, which must not be overwritten. In the second
    // the old section is a text, with no keys to convert. Both files must keep their exact bytes.
    for (const std::string& content :
         {std::string("remote_processing:\n  enabled: true\nremote:\n  mode: byok\n"),
          std::string("remote_processing: oops\n")}) {
        test::TempHome home;
        const fs::path file = home.user_dir() / "config.yaml";
        write_all(file, content);
        Config config;
        EXPECT_TRUE(config.config().contains("remote_processing"));
        EXPECT_EQ(read_all(file), content);
    }
}

TEST(ConfigTest, CustomFontsAreSortedCaseInsensitively) {
    test::TempHome home;
    Config config;
    // Sorted by byte value, "Z" would come before "b". "A.OTF" shows that the extension is matched
    // without regard to case, and ".ttf" is left out because a name that only starts with a dot
    // has no extension.
    for (const char* name : {"b.ttf", "A.OTF", "c.txt", "Z.woff2", ".ttf"}) {
        std::ofstream(config.fonts_dir() / name) << "x";
    }
    const auto fonts = config.get_custom_fonts();
    // An ASSERT, because the lines below index the list and must not run on a shorter one.
    ASSERT_EQ(fonts.size(), 3u);
    EXPECT_EQ(fonts[0].first, "A");
    EXPECT_EQ(fonts[1].first, "b");
    EXPECT_EQ(fonts[2].first, "Z");
    EXPECT_EQ(fonts[2].second, config.fonts_dir() / "Z.woff2");
}

TEST(ConfigTest, UserDirFallsBackToTheAccountHomeWithoutHome) {
    test::TempHome home;  // restores HOME afterwards
    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // HOME is first unset, then set but empty; both must lead to the account's home directory.
    // Only the static user_dir() is called, since a Config built here would work in the real home.
    for (const bool empty : {false, true}) {
        if (empty) {
            ::setenv("HOME", "", 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(Config::user_dir(), fs::path(entry->pw_dir) / ".quillmere");
    }
}

TEST(ConfigTest, ResetReplacesTheWholeTree) {
    test::TempHome home;
    Config config;
    // This section is not in the built-in tree, so a reset that merely wrote the defaults over the
    // old values would leave it behind.
    config.set("remote.mode", "byok");
    config.reset_to_default();
    EXPECT_EQ(Config().config(), Config::_get_default_config());
}

}  // namespace
}  // namespace qm
