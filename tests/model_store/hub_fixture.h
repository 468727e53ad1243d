#pragma once

#include "model_store/model_store.h"
#include "support/fake_hub.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace qm::model_store::testing {

inline constexpr const char* kRepo = "acme/whisper-test";
inline constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
inline constexpr const char* kWeights = "model.safetensors";

// A model on the fake hub: every file but normalizer.json, which the hub answers 404 for.
std::map<std::string, test::HubFile> model_on_hub();
std::string weights_content();

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The file a request to the hub or the storage asked for.
inline std::string requested_file(const test::HubRequest& request) {
    return request.target.substr(request.target.rfind('/') + 1);
}

// A fake hub holding the test model, a temporary HOME and HF_HOME, HF_ENDPOINT at the fake,
// and none of the machine's hub variables.
class ModelHub : public ::testing::Test {
protected:
    ModelHub();

    // A fresh, empty cache (HF_HOME) under the temporary home.
    void use_fresh_cache(const std::string& tag);
    std::filesystem::path hf_home() const { return hf_home_; }
    std::filesystem::path cache_dir() const { return hf_home_ / "hub" / "models--acme--whisper-test"; }
    std::filesystem::path snapshot() const { return cache_dir() / "snapshots" / kCommit; }
    std::filesystem::path weights_blob() const;
    std::filesystem::path weights_incomplete() const;

    // The ModelStoreError's text of a resolve that must fail.
    std::string failure(const std::string& name = kRepo, const ResolveOptions& options = {});

    test::TempHome home_;
    test::ScopedEnv env_;
    test::FakeHub hub_;
    std::filesystem::path hf_home_;
};

// Runs `body` in a forked child process. Fork only while no request is in flight in this
// process: a lock another thread holds at the fork stays held in the child forever.
pid_t start_child(const std::function<int()>& body);
// The child's exit status, or -1 when it did not end within the deadline (it is then killed).
int wait_child(pid_t pid, std::chrono::seconds deadline = std::chrono::seconds(60));
int run_in_child(const std::function<int()>& body, std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace qm::model_store::testing
