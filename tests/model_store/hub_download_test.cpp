/*
 * Runs resolve_model against a fake hub and checks three things: the cache left on disk, the
 * requests the hub logged and the error or progress the caller saw. A test usually sets a fault on
 * the weights file, resolves the model, then compares the files with model_on_hub(). The hub's log
 * and counters run on through a whole test, so the tests that loop over both serving modes give
 * each mode its own cache folder, and those that count requests or bytes read the log or counters
 * first.
 */
#include "model_store/model_store.h"

#include "hub_fixture.h"

#include <atomic>
#include <future>
#include <vector>

namespace qm::model_store::testing {
namespace {

using namespace std::chrono_literals;

// Both ways a hub serves weights: a redirect to the blob storage on another port, and a
// mirror answering the resolve URL itself.
TEST_F(ModelHub, FetchesEveryFileIntoTheSharedCacheLayout) {
    // With a token set, the log shows who received it: hub requests must carry it, storage
    // requests must not.
    env_.set("HF_TOKEN", "hf_test_token");
    for (const bool redirects : {true, false}) {
        SCOPED_TRACE(redirects ? "redirect to storage" : "answered directly");
        // Without a folder of its own, the second mode would find the first mode's model complete
        // and send no request at all.
        use_fresh_cache(redirects ? "hf-redirect" : "hf-direct");
        hub_.set_large_redirects(redirects);
        // Index of this mode's first request; the loop over the log starts here so that it doesn't
        // judge the other mode's requests.
        const std::size_t before = hub_.requests().size();

        const auto folder = resolve_model(kRepo);
        EXPECT_EQ(folder, snapshot());
        EXPECT_EQ(read_file(cache_dir() / "refs" / "main"), kCommit);
        for (const auto& [name, file] : model_on_hub()) {
            const auto link = folder / name;
            ASSERT_TRUE(std::filesystem::is_symlink(link)) << name;
            const auto target = std::filesystem::read_symlink(link);
            // A link sits in snapshots/<commit>/, so two steps up reach the model's folder and
            // then its blobs. Being relative, the links don't depend on where the cache is
            // mounted.
            EXPECT_EQ(target.parent_path(), std::filesystem::path("../../blobs")) << name;
            EXPECT_EQ(read_file(link), file.content) << name;
            // Large files have the SHA-256 of their content as blob name. Small ones are named by
            // a different kind of etag, so only their content is compared.
            if (file.large) {
                EXPECT_EQ(target.filename(), test::FakeHub::sha256_hex(file.content)) << name;
            }
        }
        // The hub has no normalizer.json. Its absence is recorded as a marker under .no_exist for
        // this commit, which lets the second resolve below do without asking for it again.
        EXPECT_FALSE(std::filesystem::exists(folder / "normalizer.json"));
        EXPECT_TRUE(std::filesystem::exists(cache_dir() / ".no_exist" / kCommit / "normalizer.json"));
        // A finished blob has a bare hash as name, so a leftover .incomplete file would show up
        // here as an extension.
        for (const auto& entry : std::filesystem::directory_iterator(cache_dir() / "blobs"))
            EXPECT_EQ(entry.path().extension(), "") << entry.path();

        const auto requests = hub_.requests();
        bool storage_used = false;
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto& request = requests[i];
            const auto auth = request.headers.find("authorization");
            if (request.storage) {
                storage_used = true;
                EXPECT_EQ(auth, request.headers.end()) << "the token went to " << request.target;
                continue;
            }
            ASSERT_NE(auth, request.headers.end()) << request.target;
            EXPECT_EQ(auth->second, "Bearer hf_test_token");
            // Every file after the first comes from the commit the first answer named.
            if (requested_file(request) != "config.json") {
                EXPECT_NE(request.target.find(std::string("/resolve/") + kCommit + "/"), std::string::npos)
                    << request.target;
            }
        }
        // Proves that the mode took effect; without it the token check on storage requests could
        // pass because there were none.
        EXPECT_EQ(storage_used, redirects);
        EXPECT_EQ(hub_.count("GET", kWeights), redirects ? 1u : 2u);  // one per mode so far

        // Complete in the cache: no network at all the next time.
        const std::size_t after = hub_.requests().size();
        EXPECT_EQ(resolve_model(kRepo), folder);
        EXPECT_EQ(hub_.requests().size(), after);
    }
}

// The weights are 300000 bytes and the connection breaks after 100000. The first GET therefore
// delivers 100000 bytes and the second, asking for bytes=100000-, the other 200000, so the bytes
// sent add up to exactly one file.
TEST_F(ModelHub, ADroppedConnectionIsResumedFromWhereItBroke) {
    for (const bool redirects : {true, false}) {
        SCOPED_TRACE(redirects ? "redirect to storage" : "answered directly");
        use_fresh_cache(redirects ? "hf-redirect" : "hf-direct");
        hub_.set_large_redirects(redirects);
        hub_.set_fault(kWeights, {.drop_after = 100000});
        const std::size_t sent_before = hub_.body_bytes_sent(kWeights);
        const std::size_t gets_before = hub_.count("GET", kWeights);

        resolve_model(kRepo);
        EXPECT_EQ(read_file(snapshot() / kWeights), weights_content());
        EXPECT_EQ(hub_.count("GET", kWeights) - gets_before, 2u);
        // The second request asked for the rest only, and only the rest was sent.
        std::vector<test::HubRequest> gets;
        // The log covers both modes, so in the second round this collects four GETs; the checks
        // below look at the last two.
        for (const auto& request : hub_.requests())
            if (request.method == "GET" && requested_file(request) == kWeights) gets.push_back(request);
        EXPECT_EQ(gets.back().headers["range"], "bytes=100000-");
        EXPECT_EQ(gets[gets.size() - 2].headers.count("range"), 0u);
        EXPECT_EQ(hub_.body_bytes_sent(kWeights) - sent_before, weights_content().size());
        hub_.clear_faults();
    }
}

// A server that stops sending mid-file is given up on after the wait for data
// (HF_HUB_DOWNLOAD_TIMEOUT), and the file is asked for again from where it stopped.
TEST_F(ModelHub, AStalledTransferTimesOutAndResumes) {
    // Half a second of patience against a pause of 20 s: each GET gets one chunk of 100000 bytes
    // and then times out, until the third one completes the 300000 bytes.
    env_.set("HF_HUB_DOWNLOAD_TIMEOUT", "0.5");
    hub_.set_fault(kWeights, {.chunk = 100000, .pause = 20s});
    resolve_model(kRepo);
    EXPECT_EQ(read_file(snapshot() / kWeights), weights_content());
    std::vector<std::string> ranges;
    // HEAD requests are left out, and an empty string stands for a GET without a Range header.
    for (const auto& request : hub_.requests()) {
        if (request.method == "GET" && requested_file(request) == kWeights)
            ranges.push_back(request.headers.count("range") ? request.headers.at("range") : "");
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}));
}

// 300000 bytes in chunks of 8192 are 37 chunks, about 1.1 s at 30 ms each. The 60000 bytes waited
// for are passed with the eighth chunk, which leaves plenty of the transfer to cancel.
TEST_F(ModelHub, ACancelEndsQuicklyAndTheNextTryResumes) {
    hub_.set_fault(kWeights, {.chunk = 8192, .pause = 30ms});
    // Atomic because the resolving thread polls it while this one sets it. It and options are
    // captured by reference and must outlive the task: pending is declared after them, so it is
    // destroyed first, and the destructor of a std::async future waits for the task even when an
    // ASSERT returns early.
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
    while (hub_.body_bytes_sent(kWeights) < 60000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(hub_.body_bytes_sent(kWeights), 60000u);
    cancel = true;
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    const std::string text = pending.get();
    EXPECT_NE(text.find("Download of model acme/whisper-test cancelled"), std::string::npos) << text;

    ASSERT_TRUE(std::filesystem::exists(weights_incomplete()));
    // Read before the retry uses up the partial file. Where the cancel lands depends on timing, so
    // the size is only bounded here, and the exact value is compared with the Range header at the
    // end.
    const auto kept = std::filesystem::file_size(weights_incomplete());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, weights_content().size());
    EXPECT_FALSE(std::filesystem::exists(weights_blob()));
    EXPECT_FALSE(std::filesystem::exists(snapshot() / kWeights));
    // No ref may point to a snapshot that still lacks its weights.
    EXPECT_FALSE(std::filesystem::exists(cache_dir() / "refs" / "main"));

    hub_.clear_faults();
    resolve_model(kRepo);
    EXPECT_EQ(read_file(snapshot() / kWeights), weights_content());
    EXPECT_FALSE(std::filesystem::exists(weights_incomplete()));
    const auto requests = hub_.requests();
    // Searches from the end, since the log also holds the GET that was cancelled.
    const auto last_get = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) {
        return r.method == "GET" && requested_file(r) == kWeights;
    });
    ASSERT_NE(last_get, requests.rend());
    EXPECT_EQ(last_get->headers.at("range"), "bytes=" + std::to_string(kept) + "-");
}

// One flipped bit keeps the length right, so only the hash can tell the download is bad. The
// partial file must go as well, or the next try would resume on top of wrong bytes.
TEST_F(ModelHub, ACorruptDownloadIsDeletedAndRefused) {
    for (const bool redirects : {true, false}) {
        SCOPED_TRACE(redirects ? "redirect to storage" : "answered directly");
        use_fresh_cache(redirects ? "hf-redirect" : "hf-direct");
        hub_.set_large_redirects(redirects);
        auto files = model_on_hub();
        std::string tampered = weights_content();
        tampered[1234] ^= 0x01;
        files[kWeights].served = tampered;
        hub_.add_repo(kRepo, kCommit, files);

        const std::string text = failure();
        EXPECT_NE(text.find("Model acme/whisper-test could not be fetched: the download was corrupt"),
                  std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(weights_blob()));
        EXPECT_FALSE(std::filesystem::exists(weights_incomplete()));
        EXPECT_FALSE(std::filesystem::exists(snapshot() / kWeights));

        // Nothing of the bad download stands in the way of a good one.
        hub_.add_repo(kRepo, kCommit, model_on_hub());
        resolve_model(kRepo);
        EXPECT_EQ(read_file(snapshot() / kWeights), weights_content());
    }
}

// 37 chunks at 25 ms take about 0.9 s, long enough for several reports a quarter of a second
// apart. The 240 ms checked at the end leaves a little slack below 250 ms.
TEST_F(ModelHub, ProgressNamesTheFileAndComesAtMostFourTimesASecond) {
    hub_.set_fault(kWeights, {.chunk = 8192, .pause = 25ms});
    std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadProgress>> reports;
    ResolveOptions options;
    options.progress = [&](const DownloadProgress& progress) {
        reports.emplace_back(std::chrono::steady_clock::now(), progress);
    };
    resolve_model(kRepo, options);

    ASSERT_GE(reports.size(), 3u);
    const auto size = weights_content().size();
    EXPECT_EQ(reports.back().second.file, kWeights);
    EXPECT_EQ(reports.back().second.done, size);
    EXPECT_EQ(reports.back().second.total, size);
    std::uint64_t last_done = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& progress = reports[i].second;
        // Small files may report too; only the weights have a known size to compare with.
        if (progress.file != kWeights) continue;
        EXPECT_EQ(progress.total, size);
        EXPECT_GE(progress.done, last_done);
        last_done = progress.done;
    }
    // The last report may follow at once: it says where the download ended.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i)
        EXPECT_GE(reports[i].first - reports[i - 1].first, 240ms) << "report " << i;
}

}  // namespace
}  // namespace qm::model_store::testing
