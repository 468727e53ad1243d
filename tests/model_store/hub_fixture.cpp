/*
 * Gives the model store tests a common setting: a fake hub serving one small model, an environment
 * cleared of the user's hub settings, and a cache folder below a test directory. The constructor
 * prepares all three, and tests then change the hub or the environment before calling
 * resolve_model. The helpers at the end run code in a forked process and turn its end into an exit
 * code.
 */
#include "hub_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qm::model_store::testing {

// A generator with a fixed seed, so each call gives the same 300000 bytes and tests can compute
// the expected hash afresh. It takes the top byte of the state because the low bits of such a
// generator repeat quickly.
std::string weights_content() {
    std::string data(300000, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return data;
}

std::map<std::string, test::HubFile> model_on_hub() {
    return {
        {"config.json", {.content = R"({"d_model": 384, "num_mel_bins": 80})"}},
        {"generation_config.json", {.content = R"({"decoder_start_token_id": 50258})"}},
        {"preprocessor_config.json", {.content = R"({"feature_size": 80, "n_fft": 400})"}},
        {"vocab.json", {.content = R"({"!": 0, "\"": 1})"}},
        {"merges.txt", {.content = "#version: 0.2\nĠ t\n"}},
        {"special_tokens_map.json", {.content = R"({"eos_token": "<|endoftext|>"})"}},
        {"added_tokens.json", {.content = R"({"<|endoftext|>": 50257})"}},
        {"tokenizer.json", {.content = R"({"version": "1.0"})", .large = true}},
        {kWeights, {.content = weights_content(), .large = true}},
    };
}

ModelHub::ModelHub() {
    for (const char* name : {"HF_HUB_CACHE", "HF_TOKEN", "HF_HUB_OFFLINE", "HF_HUB_DOWNLOAD_TIMEOUT",
                             "XDG_CACHE_HOME"})
        env_.unset(name);
    env_.set("HF_ENDPOINT", hub_.endpoint());
    hub_.add_repo(kRepo, kCommit, model_on_hub());
    use_fresh_cache("hf");
}

// Only points HF_HOME at the folder; nothing is created or emptied, so using a tag again returns
// to the same cache.
void ModelHub::use_fresh_cache(const std::string& tag) {
    hf_home_ = home_.path() / tag;
    env_.set("HF_HOME", hf_home_.string());
}

std::filesystem::path ModelHub::weights_blob() const {
    return cache_dir() / "blobs" / test::FakeHub::sha256_hex(weights_content());
}

std::filesystem::path ModelHub::weights_incomplete() const {
    return cache_dir() / "blobs" / (test::FakeHub::sha256_hex(weights_content()) + ".incomplete");
}

std::string ModelHub::failure(const std::string& name, const ResolveOptions& options) {
    try {
        const auto path = resolve_model(name, options);
        ADD_FAILURE() << name << " resolved to " << path;
    } catch (const ModelStoreError& error) {
        return error.what();
    }
    return "";
}

// The child must leave through _exit: a normal return would run the rest of the test and the
// fixture's destructors a second time. Code 111 means that body threw.
pid_t start_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 111;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

// Polls every 10 ms, since waitpid has no timeout. A child past the deadline is killed and reaped,
// and gives -1, as does one ended by a signal.
int wait_child(pid_t pid, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_in_child(const std::function<int()>& body, std::chrono::seconds deadline) {
    return wait_child(start_child(body), deadline);
}

}  // namespace qm::model_store::testing
