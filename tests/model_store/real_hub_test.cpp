#include "model_store/model_store.h"

#include "model_store/model_files.h"
#include "model_store/sha256.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace qm::model_store {
namespace {

std::string hash_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 hash;
    std::string buffer(1 << 20, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    return hash.hex_digest();
}

// The real hub (through this machine's cache): fails, never skips, when it cannot be reached.
TEST(RealHub, FetchesWhisperTinyIntoAFreshCache) {
    test::TempHome home;
    test::ScopedEnv env;
    env.set("HF_HOME", (home.path() / "hf").string());
    for (const char* name : {"HF_HUB_CACHE", "HF_ENDPOINT", "HF_HUB_OFFLINE", "HF_TOKEN"}) env.unset(name);

    const auto folder = resolve_model("tiny");
    EXPECT_EQ(folder.parent_path().parent_path(), home.path() / "hf" / "hub" / "models--openai--whisper-tiny");
    for (const auto& file : model_files()) {
        if (file.required) {
            EXPECT_TRUE(std::filesystem::is_regular_file(folder / file.name)) << file.name;
        }
    }
    std::ifstream config(folder / "config.json");
    EXPECT_EQ(nlohmann::json::parse(config).at("d_model"), 384);
    // The weights' blob is named by its SHA-256, and holds what the name says.
    const auto blob = std::filesystem::canonical(folder / "model.safetensors");
    EXPECT_EQ(hash_of(blob), blob.filename().string());

    env.set("HF_HUB_OFFLINE", "1");
    EXPECT_EQ(resolve_model("openai/whisper-tiny"), folder);
}

// The cache the other suites share: fetched once per build tree.
TEST(RealHub, TheSharedTestCacheHoldsTheTestModel) {
    const auto folder = test::shared_test_model("tiny");
    EXPECT_EQ(folder.string().rfind(test::shared_hf_home().string(), 0), 0u) << folder;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "model.safetensors"));
    EXPECT_EQ(test::shared_test_model("tiny"), folder);
}

}  // namespace
}  // namespace qm::model_store
