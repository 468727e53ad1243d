// Local mode's failures through the program: what the user sees and what still works.
#include "local_backend.h"

#include "support/eventually.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/test_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

namespace qm::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";

// whisper-tiny's files, as a fake hub serves them under another name.
std::map<std::string, HubFile> tiny_files() {
    std::map<std::string, HubFile> files;
    for (const auto& entry : fs::directory_iterator(shared_test_model("tiny"))) {
        const std::string name = entry.path().filename().string();
        files[name] = HubFile{.content = read_all(entry.path()),
                              .large = name == "model.safetensors" || name == "tokenizer.json"};
    }
    return files;
}

TEST(LocalModeFailures, NoNetworkAndNoCachedModelIsAClearErrorAndTheCloudModesStillWork) {
    TempDir empty_cache;
    LocalModeOptions options;
    // These replace the shared cache and the online setting that LocalBackend puts in by default,
    // so the model can come neither from disk nor from the hub.
    options.env = {{"HF_HOME", empty_cache.path().string()}, {"HF_HUB_OFFLINE", "1"}};
    LocalBackend local(options);
    const auto error = local.wait_for_state("error", 30s);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Model openai/whisper-tiny is not in the model cache"), std::string::npos) << *error;
    EXPECT_NE(error->find("choose a cloud mode"), std::string::npos) << *error;
    EXPECT_NE(error->find("set transcription.model"), std::string::npos) << *error;
    auto& backend = local.backend();
    EXPECT_EQ(backend.get("/api/status").json()["state"], "error") << "the control API serves meanwhile";
    // Without an engine a start is refused, yet the process keeps answering; the switch below
    // relies on that, since it goes through the same API.
    EXPECT_EQ(backend.post("/api/start").status, 400u);

    // A switch to BYOK reloads into a working cloud engine.
    const auto update = backend.put("/api/config", R"({"settings":{"remote":{"mode":"byok","byok_api_key":"k"}}})");
    EXPECT_EQ(Json::parse(update.body)["engine_reloaded"], true);
    ASSERT_TRUE(eventually([&] {
        const auto states = local.states();
        // The last state is checked rather than any earlier one, because the engine must end up
        // ready after the error. The list is copied once per poll, so the empty check and the
        // access see the same events.
        return !states.empty() && states.back().first == "ready";
    }, 30s));
    EXPECT_EQ(local.states().back().second, "Ready | Device: Deepgram (BYOK)");
    EXPECT_EQ(backend.terminate(), 0);
}

TEST(LocalModeFailures, ABrokenModelFileOrAModelTheHubDoesNotKnowIsAnErrorSayingSo) {
    // The user's own folder, its weights cut short.
    TempDir folder;
    for (const auto& entry : fs::directory_iterator(shared_test_model("tiny"))) {
        fs::copy_file(entry.path(), folder.path() / entry.path().filename());
    }
    // Only the weights are halved. The other files stay complete, so the folder still looks like a
    // model and the failure comes from loading it.
    fs::resize_file(folder.path() / "model.safetensors", fs::file_size(folder.path() / "model.safetensors") / 2);
    {
        LocalModeOptions options;
        // The model setting takes a folder path here instead of a name, and the error is expected
        // to quote that path.
        options.model = folder.path().string();
        LocalBackend local(options);
        const auto error = local.wait_for_state("error", 60s);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("could not be loaded from " + folder.path().string()), std::string::npos) << *error;
        EXPECT_NE(error->find("choose a cloud mode"), std::string::npos) << *error;
        EXPECT_EQ(local.backend().terminate(), 0);
    }
    // A name the hub does not have.
    FakeHub hub;
    TempDir cache;
    LocalModeOptions options;
    options.model = "acme/no-such-model";
    // The hub is reachable this time and simply has no repository added, which must give a
    // different message from the one for a missing network.
    options.env = {{"HF_HOME", cache.path().string()}, {"HF_ENDPOINT", hub.endpoint()}};
    LocalBackend local(options);
    const auto error = local.wait_for_state("error", 30s);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Model acme/no-such-model is not on the hub"), std::string::npos) << *error;
    EXPECT_NE(error->find("choose a cloud mode"), std::string::npos) << *error;
    EXPECT_EQ(local.backend().terminate(), 0);
}

// Runs the program twice on one cache directory. The first run is ended in the middle of the
// download, the second must finish from the partial file; the hub's request log and byte counter
// show whether it really resumed.
TEST(LocalModeFailures, AShutdownDuringADownloadIsQuickAndTheNextStartResumesIt) {
    FakeHub hub;
    const auto files = tiny_files();
    hub.add_repo("acme/tiny", kCommit, files);
    // Slows the weights to 256 KiB per 40 ms pause, at most about 6.5 MB a second, so that the
    // shutdown lands while they are still arriving.
    hub.set_fault("model.safetensors", HubFault{.chunk = 256 * 1024, .pause = 40ms});
    TempDir cache;
    LocalModeOptions options;
    options.model = "acme/tiny";
    // The hub holds only acme/tiny, so the separate realtime model is switched off. The two
    // leading spaces keep the line inside the transcription block.
    options.extra_settings = "  enable_realtime_transcription: false\n";
    options.env = {{"HF_HOME", cache.path().string()}, {"HF_ENDPOINT", hub.endpoint()}};
    std::size_t sent_before = 0;
    {
        LocalBackend local(options);
        ASSERT_TRUE(eventually([&] {
            for (const auto& [state, message] : local.states()) {
                // Waits for progress beyond zero, so that there is something to resume. The blank
                // in " 0%" matters: " 10%" does not contain it and counts as progress.
                if (message.rfind("Downloading speech model acme/tiny: ", 0) == 0 && message.find(" 0%") == std::string::npos)
                    return true;
            }
            return false;
        }, 60s));
        // Progress is shown at most twice a second, always while initializing.
        std::vector<std::string> progress;
        for (const auto& [state, message] : local.states()) {
            if (message.rfind("Downloading", 0) == 0) {
                EXPECT_EQ(state, "initializing");
                progress.push_back(message);
            }
        }
        EXPECT_GE(progress.size(), 1u);
        EXPECT_EQ(local.backend().get("/api/status").json()["state"], "initializing")
            << "the control API serves during the download";
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(local.backend().terminate(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
        // Read after the process has ended, so it covers everything sent to the first run and the
        // difference below belongs to the second alone.
        sent_before = hub.body_bytes_sent("model.safetensors");
    }
    const auto blobs = cache.path() / "hub" / "models--acme--tiny" / "blobs";
    // The partial file is named after the SHA-256 of the complete content, not of the bytes
    // received so far, which is how a later start can find it again.
    const auto partial = blobs / (FakeHub::sha256_hex(files.at("model.safetensors").content) + ".incomplete");
    ASSERT_TRUE(fs::exists(partial)) << "the interrupted download is kept to resume";
    EXPECT_GT(fs::file_size(partial), 0u);

    // The second run downloads at full speed; otherwise the slowed transfer would eat into the
    // time allowed for becoming ready.
    hub.clear_faults();
    LocalBackend again(options);
    const auto ready = again.wait_for_state("ready", 120s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "Ready | Device: CPU (int8)");
    bool ranged = false;
    for (const auto& request : hub.requests()) {
        if (request.method == "GET" && request.target.find("model.safetensors") != std::string::npos &&
            request.headers.count("range"))
            ranged = true;
    }
    EXPECT_TRUE(ranged) << "the second start asked only for the rest";
    // A range request alone would not prove a resume, so the bytes count too: if a 70 MB file had
    // 20 MB sent before, the second run should add about 50, and a full repeat would fail.
    EXPECT_LT(hub.body_bytes_sent("model.safetensors") - sent_before, files.at("model.safetensors").content.size());
    EXPECT_EQ(again.backend().terminate(), 0);
}

TEST(LocalModeFailures, AMicrophoneThatCannotOpenFailsTheStartAsInTheCloudModes) {
    LocalModeOptions options;
    options.mic_args = {"--fail"};
    LocalBackend local(options);
    // The program becomes ready although the microphone cannot open; the failure shows only when
    // recording is started, and afterwards it must not report that it is transcribing.
    ASSERT_TRUE(local.wait_for_state("ready"));
    const auto answer = local.backend().post("/api/start");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_NE(answer.body.find("Failed to start recording: Audio stream error: "), std::string::npos) << answer.body;
    EXPECT_EQ(local.backend().get("/api/status").json()["is_transcribing"], false);
    EXPECT_EQ(local.backend().terminate(), 0);
}

}  // namespace
}  // namespace qm::test
