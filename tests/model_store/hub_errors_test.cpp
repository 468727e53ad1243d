/*
 * Makes resolve_model fail in many ways, through hub statuses, bad headers, unreachable hosts,
 * offline mode, bad names, a full disk and a held lock, and checks the message as well as what is
 * left on disk. Most tests go through failure(), which returns the error text and fails the test
 * if the model resolves after all. The table tests clear the last fault and switch to a new cache
 * folder before each row, so rows don't affect each other. Several tests end with a normal resolve
 * to show that the failure doesn't block the next try.
 */
#include "model_store/model_store.h"

#include "hub_fixture.h"
#include "support/fake_http_server.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>

namespace qm::model_store::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The same status reads differently by file and error code. A 404 on config.json, the first file
// asked for, means the model is missing, while on vocab.json it means the repository lacks that
// file. A bare 401 asks for a token, but with RepoNotFound it means an unknown model.
TEST_F(ModelHub, StatusAnswersNameTheModelAndTheReason) {
    const struct {
        const char* file;
        int status;
        const char* error_code;
        const char* expected;
    } cases[] = {
        {"config.json", 404, "", "Model acme/whisper-test is not on the hub"},
        {"config.json", 401, "", "Model acme/whisper-test needs a token (set HF_TOKEN)"},
        {"config.json", 401, "RepoNotFound", "Model acme/whisper-test is not on the hub"},
        {kWeights, 403, "GatedRepo", "Model acme/whisper-test needs a token (set HF_TOKEN)"},
        {kWeights, 404, "EntryNotFound", "the repository has no model.safetensors"},
        {"vocab.json", 404, "", "the repository has no vocab.json"},
        {"merges.txt", 500, "", "could not be fetched: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.status));
        // The row's index, taken from its address, names the folder: hf-0 to hf-6. This works only
        // while c is a reference into the table and not a copy.
        use_fresh_cache(std::string("hf-") + std::to_string(&c - cases));
        // Rows set faults on different files, so one left on config.json would answer before a
        // later row's vocab.json is reached.
        hub_.clear_faults();
        hub_.set_fault(c.file, {.status = c.status, .error_code = c.error_code});
        const std::string text = failure();
        EXPECT_TRUE(contains(text, c.expected)) << text;
        EXPECT_TRUE(contains(text, hub_.endpoint())) << text;
    }
    hub_.clear_faults();
    // HF_HOME is still the last row's hf-6, so this resolve starts from whatever the failed
    // merges.txt fetch left there.
    EXPECT_EQ(resolve_model(kRepo), snapshot());  // nothing of the failures blocks this

    EXPECT_TRUE(contains(failure("acme/absent"), "Model acme/absent is not on the hub"));
    // An unknown name must not leave an empty model folder in the cache.
    EXPECT_FALSE(std::filesystem::exists(hf_home() / "hub" / "models--acme--absent"));
    hub_.set_unknown_repo_status(401);  // as the hub answers an unknown name without a token
    EXPECT_TRUE(contains(failure("acme/absent"), "Model acme/absent is not on the hub"));
}

TEST_F(ModelHub, ARefusedTokenIsSaidSoAndNeverShown) {
    // A distinctive value, so a plain search shows whether any of it got into the message, which
    // may name the variable only.
    env_.set("HF_TOKEN", "hf_very_secret_value");
    hub_.set_fault("config.json", {.status = 403});
    const std::string text = failure();
    EXPECT_TRUE(contains(text, "needs a token (set HF_TOKEN)")) << text;
    EXPECT_TRUE(contains(text, "refused the one in HF_TOKEN")) << text;
    EXPECT_FALSE(contains(text, "hf_very_secret_value")) << text;
}

// Answers that would name files outside the cache, or lie about sizes, are refused and
// leave nothing behind but the cache's own folders.
TEST_F(ModelHub, BadAnswersAreNamedAndWriteNothingOutsideTheCache) {
    // The values with ../ would be used as path parts: an ETag names a blob and a commit names a
    // snapshot folder. The commit of all f is well formed but differs from the one config.json
    // named, and a snapshot must not mix commits. The two false sizes lie above and below the real
    // 300000 bytes.
    const struct {
        const char* file;
        test::HubFault fault;
        const char* expected;
    } cases[] = {
        {"config.json", {.drop_headers = {"etag"}}, "sent no ETag for config.json"},
        {"config.json", {.drop_headers = {"x-repo-commit"}}, "named no commit"},
        {"config.json", {.replace_headers = {{"ETag", "\"../../../../escaped\""}}}, "unusable ETag"},
        {"config.json", {.replace_headers = {{"X-Repo-Commit", "../../../escaped"}}}, "unusable commit"},
        {"vocab.json", {.replace_headers = {{"X-Repo-Commit", "ffffffffffffffffffffffffffffffffffffffff"}}},
         "from commit ffff"},
        {kWeights, {.replace_headers = {{"X-Linked-Etag", "\"../../escaped\""}}}, "unusable ETag"},
        {kWeights, {.replace_headers = {{"X-Linked-Size", "999999999"}}}, "wrong size for model.safetensors"},
        {kWeights, {.replace_headers = {{"X-Linked-Size", "1000"}}}, "wrong size for model.safetensors"},
        // The redirect carries no etag, nor does the storage's answer carry a commit.
        {kWeights, {.drop_headers = {"x-linked-etag"}}, "named no commit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        use_fresh_cache(std::string("hf-") + std::to_string(&c - cases));
        hub_.clear_faults();
        hub_.set_fault(c.file, c.fault);
        const std::string text = failure();
        EXPECT_TRUE(contains(text, "could not be fetched: a bad answer from " + hub_.endpoint())) << text;
        EXPECT_TRUE(contains(text, c.expected)) << text;
    }
    // Walks the folders of all rows at once. From blobs/, ../../../../escaped would land directly
    // in home_, beside the hf- folders, so the walk starts there and not in a single cache.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
        EXPECT_NE(entry.path().filename(), "escaped") << entry.path();
        EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
    }
    // rfind with position 0 is a prefix test: only the rows' own cache folders may exist at the
    // top level.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("hf-", 0), 0u) << entry.path();
}

TEST_F(ModelHub, AnUnreachableHubSaysHowToUseAFolderInstead) {
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(test::closed_port());
    env_.set("HF_ENDPOINT", endpoint);
    const std::string text = failure("tiny");
    // The short name tiny was expanded to openai/whisper-tiny, and the message gives the full
    // name.
    EXPECT_TRUE(contains(text, "Model openai/whisper-tiny could not be fetched: could not reach " + endpoint)) << text;
    EXPECT_TRUE(contains(text, "set transcription.model to that folder")) << text;
    EXPECT_TRUE(contains(text, "model.safetensors")) << text;

    // Unlike the closed port, which refuses at once, this address gives no answer, so the error
    // depends on the connect wait running out.
    test::BlackholeListener silent;  // connects never complete
    env_.set("HF_ENDPOINT", silent.base_url());
    EXPECT_TRUE(contains(failure("tiny"), "could not reach " + silent.base_url()));
}

TEST_F(ModelHub, OfflineAModelNotInTheCacheFailsAtOnceAndSaysHowToGetIt) {
    env_.set("HF_HUB_OFFLINE", "1");
    std::string text = failure();
    EXPECT_TRUE(contains(text, "Model acme/whisper-test is not in the model cache")) << text;
    EXPECT_TRUE(contains(text, "HF_HUB_OFFLINE")) << text;
    EXPECT_TRUE(contains(text, "transcription.model")) << text;
    // Unset so that the next failure can only come from allow_download.
    env_.unset("HF_HUB_OFFLINE");
    text = failure(kRepo, ResolveOptions{.allow_download = false});
    EXPECT_TRUE(contains(text, "downloads are off")) << text;
    EXPECT_TRUE(hub_.requests().empty());

    // With the model cached, the same two switches must no longer matter, and neither may cause a
    // request.
    const auto folder = resolve_model(kRepo);
    const std::size_t requests = hub_.requests().size();
    env_.set("HF_HUB_OFFLINE", "1");
    EXPECT_EQ(resolve_model(kRepo), folder);
    EXPECT_EQ(resolve_model(kRepo, ResolveOptions{.allow_download = false}), folder);
    EXPECT_EQ(hub_.requests().size(), requests);
}

TEST_F(ModelHub, HostileRepositoryNamesReachNeitherTheHubNorTheDisk) {
    // The name becomes a folder name with -- in place of the slash, so acme--x/y would share
    // models--acme--x--y with acme/x--y.
    for (const char* name : {"../../etc", "acme/../../../tmp", "acme/whisper-test/../../x", "acme--x/y",
                             "acme/.", "acme/x y"}) {
        EXPECT_FALSE(failure(name).empty()) << name;
    }
    EXPECT_TRUE(hub_.requests().empty());
    // The fixture only chooses this path and doesn't create it, so its existence would mean that a
    // bad name got as far as the disk.
    EXPECT_FALSE(std::filesystem::exists(hf_home()));
}

TEST_F(ModelHub, AFullDiskIsNamedAndTheNextTryWorks) {
    // The small file's blob name is its git-style etag; its temporary file leads to a full disk.
    const std::string etag = test::FakeHub::sha256_hex(model_on_hub()["config.json"].content).substr(0, 40);
    std::filesystem::create_directories(cache_dir() / "blobs");
    const auto incomplete = cache_dir() / "blobs" / (etag + ".incomplete");
    // Every write to /dev/full fails with "no space left", so the download meets a full disk as
    // soon as it writes through this link.
    std::filesystem::create_symlink("/dev/full", incomplete);
    const std::string text = failure();
    EXPECT_TRUE(contains(text, "Model acme/whisper-test could not be fetched: disk full")) << text;

    // Removes the link itself, not /dev/full, and doesn't throw if the link is already gone.
    std::filesystem::remove(incomplete);
    EXPECT_EQ(resolve_model(kRepo), snapshot());
}

TEST_F(ModelHub, ACancelWhileAnotherDownloadHoldsTheFileReturnsQuickly) {
    resolve_model(kRepo);  // the lock folder and the blobs' names exist now
    use_fresh_cache("hf");
    std::filesystem::remove_all(hf_home());
    const auto locks = hf_home() / "hub" / ".locks" / "models--acme--whisper-test";
    std::filesystem::create_directories(locks);
    // The lock is named after the blob, so this must be the hash of the weights for resolve_model
    // to meet it.
    const auto lock_file = locks / (test::FakeHub::sha256_hex(weights_content()) + ".lock");
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, not to the process, so holding it through this
    // fd also blocks another open of the file by the thread below.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as another process downloading it would

    // The first resolve already logged requests for the weights; only a HEAD beyond this count
    // shows that the second one has reached them.
    const std::size_t heads = hub_.count("HEAD", kWeights);
    std::atomic<bool> cancel{false};
    ResolveOptions options;
    options.cancelled = [&] { return cancel.load(); };
    auto pending = std::async(std::launch::async, [&] {
        try {
            resolve_model(kRepo, options);
        } catch (const ModelStoreError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (hub_.count("HEAD", kWeights) == heads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    cancel = true;
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(contains(pending.get(), "cancelled"));
    EXPECT_EQ(hub_.count("GET", kWeights), 1u);  // only the first, unlocked download
    ::close(fd);

    // Closing fd released the lock, so the weights can be fetched now.
    EXPECT_EQ(resolve_model(kRepo), snapshot());
}

}  // namespace
}  // namespace qm::model_store::testing
