#include "model_store/model_store.h"

#include "hub_fixture.h"
#include "model_store/model_files.h"
#include "support/fake_http_server.h"

#include <unistd.h>

namespace qm::model_store::testing {
namespace {

using namespace std::chrono_literals;

// The layout as the hub's own clients leave it: blobs named by etag, relative links,
// refs/main. `skip` files are left out, as a tool that never asked for them would.
void write_foreign_cache(const std::filesystem::path& repo_dir, const std::string& commit,
                         const std::vector<std::string>& skip) {
    std::filesystem::create_directories(repo_dir / "blobs");
    std::filesystem::create_directories(repo_dir / "snapshots" / commit);
    std::filesystem::create_directories(repo_dir / "refs");
    std::ofstream(repo_dir / "refs" / "main") << commit;
    for (const auto& file : model_files()) {
        if (std::find(skip.begin(), skip.end(), file.name) != skip.end()) continue;
        const std::string content = "content of " + file.name;
        const std::string etag = test::FakeHub::sha256_hex(content);
        std::ofstream(repo_dir / "blobs" / etag) << content;
        std::filesystem::create_symlink("../../blobs/" + etag, repo_dir / "snapshots" / commit / file.name);
    }
}

TEST_F(ModelHub, AModelAnotherToolCachedIsUsedWithoutTheNetwork) {
    write_foreign_cache(cache_dir(), kCommit, {});
    env_.set("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    const auto folder = resolve_model(kRepo);
    EXPECT_EQ(folder, snapshot());
    EXPECT_EQ(read_file(folder / "config.json"), "content of config.json");
}

TEST_F(ModelHub, OptionalFilesAnotherToolNeverFetchedAreFilledInFromItsCommit) {
    write_foreign_cache(cache_dir(), kCommit, {"tokenizer.json", "normalizer.json", "added_tokens.json"});
    // Unreachable: the required files are there, so the model is used as it is.
    env_.set("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    EXPECT_EQ(resolve_model(kRepo), snapshot());
    EXPECT_FALSE(std::filesystem::exists(snapshot() / "tokenizer.json"));

    env_.set("HF_ENDPOINT", hub_.endpoint());
    EXPECT_EQ(resolve_model(kRepo), snapshot());
    EXPECT_EQ(read_file(snapshot() / "tokenizer.json"), model_on_hub()["tokenizer.json"].content);
    EXPECT_TRUE(std::filesystem::exists(cache_dir() / ".no_exist" / kCommit / "normalizer.json"));
    EXPECT_EQ(read_file(snapshot() / "config.json"), "content of config.json");  // left alone
    for (const auto& request : hub_.requests()) {
        if (request.storage) continue;
        const std::string file = requested_file(request);
        EXPECT_TRUE(file == "tokenizer.json" || file == "normalizer.json" || file == "added_tokens.json") << file;
        EXPECT_NE(request.target.find(std::string("/resolve/") + kCommit + "/"), std::string::npos);
    }
    const std::size_t requests = hub_.requests().size();
    EXPECT_EQ(resolve_model(kRepo), snapshot());
    EXPECT_EQ(hub_.requests().size(), requests);
}

// A forked child and this process fetch the same model at once: one download of each
// file, both get the whole model.
TEST_F(ModelHub, TwoProcessesFetchingAtOnceShareOneDownload) {
    // The weights flow only once both processes asked for them, and slowly, so the second
    // finds the first one's download under way.
    hub_.hold_body(kWeights, [this] { return hub_.count("HEAD", kWeights) >= 2; });
    hub_.set_fault(kWeights, {.chunk = 16384, .pause = 10ms});
    const pid_t child = start_child([] { return resolve_model(kRepo) == std::filesystem::path() ? 1 : 0; });
    std::string parent_error;
    std::filesystem::path parent_folder;
    try {
        parent_folder = resolve_model(kRepo);
    } catch (const ModelStoreError& error) {
        parent_error = error.what();
    }
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(parent_error, "");
    EXPECT_EQ(parent_folder, snapshot());
    EXPECT_EQ(hub_.count("HEAD", kWeights), 2u);
    for (const auto& [name, file] : model_on_hub()) {
        EXPECT_EQ(hub_.count("GET", name), 1u) << name;
        EXPECT_EQ(read_file(snapshot() / name), file.content) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(weights_incomplete()));
}

TEST_F(ModelHub, ASecondProcessFindsTheCachedModelOffline) {
    const auto folder = resolve_model(kRepo);
    const std::size_t requests = hub_.requests().size();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int child = run_in_child([&] {
        ::setenv("HF_HUB_OFFLINE", "1", 1);
        const std::string found = resolve_model(kRepo).string();
        return ::write(pipe_fds[1], found.data(), found.size()) == static_cast<ssize_t>(found.size()) ? 0 : 1;
    });
    ::close(pipe_fds[1]);
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    EXPECT_EQ(child, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), folder.string());
    EXPECT_EQ(hub_.requests().size(), requests);
}

}  // namespace
}  // namespace qm::model_store::testing
