/*
 * Checks how a model name becomes either a hub repository or a local folder, how environment
 * variables become the hub configuration, and how a folder given by its path is resolved. The
 * folder cases work on real files under a temporary home. No case hands resolve_model a repository
 * name, so nothing here needs a hub to answer. A refusal is a ModelStoreError, and several cases
 * also pin parts of its text.
 */
#include "model_store/model_name.h"

#include "model_store/hub_config.h"
#include "model_store/model_files.h"
#include "model_store/model_store.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qm::model_store {
namespace {

TEST(ModelName, ShortNamesAndRepositoriesAndFolders) {
    // A short name gains the prefix openai/whisper-, so base.en becomes openai/whisper-base.en. A
    // name with a slash is kept letter for letter, capitals, dots and underscores included.
    const struct {
        std::string name;
        std::string repo;
    } cases[] = {
        {"tiny", "openai/whisper-tiny"},
        {"tiny.en", "openai/whisper-tiny.en"},
        {"base.en", "openai/whisper-base.en"},
        {"small", "openai/whisper-small"},
        {"medium.en", "openai/whisper-medium.en"},
        {"large-v3", "openai/whisper-large-v3"},
        {"large-v3-turbo", "openai/whisper-large-v3-turbo"},
        {"openai/whisper-tiny", "openai/whisper-tiny"},
        {"Some_Org/my.model-v2", "Some_Org/my.model-v2"},
    };
    for (const auto& c : cases) {
        const auto source = parse_model_name(c.name);
        EXPECT_EQ(source.repo, c.repo) << c.name;
        EXPECT_FALSE(source.folder) << c.name;
    }
    // An absolute path gives a folder with its .. steps resolved. The repo stays empty then, which
    // is how a caller tells the two kinds of source apart.
    const auto folder = parse_model_name("/srv/models/../models/tiny");
    ASSERT_TRUE(folder.folder);
    EXPECT_EQ(*folder.folder, "/srv/models/tiny");
    EXPECT_TRUE(folder.repo.empty());
}

// Names that could leave the cache folder or make an ambiguous one are refused before any
// path is built from them.
TEST(ModelName, HostileOrMalformedNamesAreRefused) {
    // The cache folder writes the slash as --, as in models--acme--whisper-test, so a--b/c and
    // a/b--c would both land in models--a--b--c. Names are neither trimmed nor lowered: "tiny "
    // and Tiny are refused.
    const std::string names[] = {
        "../etc",  "a/../../b", "a/..",   "../a",    "a/.",      "./a",       "a/b/c",
        "a/",      "owner/",    "a b/c",  "a/b\n",   "a/b\\c",   "a--b/c",    "a/b--c",
        "a/b..c",  ".a/b",      "a/b.",   "-a/b",    "a/~b",     "a/b%2f..",  "",
        "huge",    "Tiny",      "tiny ",  "~/model", "models/x/", std::string(97, 'a') + "/b",
    };
    for (const auto& name : names) {
        try {
            parse_model_name(name);
            ADD_FAILURE() << "accepted \"" << name << "\"";
        } catch (const ModelStoreError& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    // The length is passed because a string made from the bare literal would end at the zero byte
    // and leave a/b, which is valid.
    EXPECT_FALSE(valid_repo_id(std::string("a/b\0c", 5)));
    // 96 characters is the longest part accepted; the list above holds the refused 97.
    EXPECT_TRUE(valid_repo_id(std::string(96, 'a') + "/" + std::string(96, 'b')));
}

TEST(ModelName, UnknownShortNameListsTheKnownOnes) {
    try {
        parse_model_name("huge");
        FAIL();
    } catch (const ModelStoreError& error) {
        // Without a slash, huge is read as a short name. The message has to list the known names
        // in this order and mention the absolute path as the other choice.
        const std::string text = error.what();
        EXPECT_NE(text.find("tiny, tiny.en, base"), std::string::npos) << text;
        EXPECT_NE(text.find("absolute path"), std::string::npos) << text;
    }
}

TEST(HubConfig, CacheRootEndpointAndSwitchesFromTheEnvironment) {
    test::ScopedEnv env;
    // Any of these set on the machine would otherwise change the defaults checked first.
    for (const char* name : {"HF_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "HF_ENDPOINT", "HF_TOKEN",
                             "HF_HUB_OFFLINE", "HF_HUB_DOWNLOAD_TIMEOUT"})
        env.unset(name);
    env.set("HOME", "/home/someone");
    auto config = hub_config_from_environment();
    EXPECT_EQ(config.cache_root, "/home/someone/.cache/huggingface/hub");
    EXPECT_EQ(config.endpoint, "https://huggingface.co");
    EXPECT_FALSE(config.token);
    EXPECT_FALSE(config.offline);

    // Nothing is unset between these steps, so each new variable must win over those before it.
    // They differ in what is appended: huggingface/hub to XDG_CACHE_HOME, hub to HF_HOME, nothing
    // to HF_HUB_CACHE. A leading ~ becomes HOME.
    env.set("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(hub_config_from_environment().cache_root, "/xdg/huggingface/hub");
    env.set("HF_HOME", "~/hf");
    EXPECT_EQ(hub_config_from_environment().cache_root, "/home/someone/hf/hub");
    env.set("HF_HUB_CACHE", "/shared/hub");
    EXPECT_EQ(hub_config_from_environment().cache_root, "/shared/hub");

    // The trailing slash is dropped from the endpoint, and the timeout is in seconds with a
    // fraction, so 2.5 gives 2500 ms.
    env.set("HF_ENDPOINT", "http://mirror.example:8080/");
    env.set("HF_TOKEN", "hf_secret");
    env.set("HF_HUB_DOWNLOAD_TIMEOUT", "2.5");
    config = hub_config_from_environment();
    EXPECT_EQ(config.endpoint, "http://mirror.example:8080");
    EXPECT_EQ(config.token, "hf_secret");
    EXPECT_EQ(config.read_timeout, std::chrono::milliseconds(2500));

    for (const char* on : {"1", "true", "YES", "On"}) {
        env.set("HF_HUB_OFFLINE", on);
        EXPECT_TRUE(hub_config_from_environment().offline) << on;
    }
    for (const char* off : {"0", "false", "no", ""}) {
        env.set("HF_HUB_OFFLINE", off);
        EXPECT_FALSE(hub_config_from_environment().offline) << off;
    }

    env.set("HF_TOKEN", "hf_secret\r\nX-Evil: 1");
    EXPECT_THROW(hub_config_from_environment(), ModelStoreError);
    // A token left in place would make the calls below throw for its sake, whatever the endpoint.
    env.unset("HF_TOKEN");

    for (const char* bad : {"ftp://mirror", "mirror.example", "http://", "https://a b"}) {
        env.set("HF_ENDPOINT", bad);
        EXPECT_THROW(hub_config_from_environment(), ModelStoreError) << bad;
    }
}

TEST(ModelFolder, AFolderOfTheUsersOwnIsUsedAsItIsOrNamesWhatItLacks) {
    test::TempHome home;
    const auto folder = home.path() / "my-model";
    std::filesystem::create_directories(folder);
    try {
        resolve_model(folder.string());
        FAIL();
    } catch (const ModelStoreError& error) {
        EXPECT_NE(std::string(error.what()).find("lacks config.json"), std::string::npos) << error.what();
    }
    // One letter per file is enough, as the check is for presence and not for content.
    for (const auto& file : model_files()) {
        if (file.required) std::ofstream(folder / file.name) << "x";
    }
    std::filesystem::remove(folder / "merges.txt");
    try {
        resolve_model(folder.string());
        FAIL();
    } catch (const ModelStoreError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(folder.string() + " lacks merges.txt ("), std::string::npos) << text;
    }
    std::ofstream(folder / "merges.txt") << "x";
    // Never a download into it, never a network call: downloads off changes nothing.
    EXPECT_EQ(resolve_model(folder.string(), ResolveOptions{.allow_download = false}), folder);
    // blobs is where the hub's cache layout keeps downloaded content, so its absence shows that
    // the folder was not treated as a cache.
    EXPECT_FALSE(std::filesystem::exists(folder / "blobs"));

    EXPECT_THROW(resolve_model((home.path() / "absent").string()), ModelStoreError);
    std::ofstream(home.path() / "a-file") << "x";
    EXPECT_THROW(resolve_model((home.path() / "a-file").string()), ModelStoreError);
}

}  // namespace
}  // namespace qm::model_store
