#pragma once

#include "support/process.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// A temporary directory removed on destruction (does not touch $HOME).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Settings for a test that is not about local mode: BYOK with a key, so the engine is ready
// at once and reaches no recogniser before a start.
inline const char* const kByokSettings = "remote:\n  mode: byok\n  byok_api_key: test-key\n";

// The real executable started with HOME set to a fresh temporary directory and a free block
// of ports; `start` waits for the ready event unless told not to.
class Backend {
public:
    struct Options {
        std::vector<std::string> args;              // extra command-line arguments
        std::map<std::string, std::string> env;     // extra environment
        std::string settings_yaml;                  // written to config.yaml before start when set
        bool wait_ready = true;
        int base_port = 0;                          // 0: pick a free block
        std::string executable;                     // empty: the one this build made
    };

    static std::unique_ptr<Backend> start(Options options);
    static std::unique_ptr<Backend> start() { return start(Options{}); }

    ChildProcess& process() { return *process_; }
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path user_dir() const { return home_.path() / ".quillmere"; }
    int base_port() const { return base_port_; }
    int api_port() const { return api_port_; }
    int obs_port() const { return obs_port_; }

    HttpReply get(const std::string& target) { return http_request(api_port_, "GET", target); }
    HttpReply post(const std::string& target, const std::string& body = "") {
        return http_request(api_port_, "POST", target, body);
    }
    HttpReply put(const std::string& target, const std::string& body) {
        return http_request(api_port_, "PUT", target, body);
    }

    // SIGTERM and wait for the exit status.
    std::optional<int> terminate(std::chrono::milliseconds timeout = 15s);

private:
    TempDir home_;
    std::unique_ptr<ChildProcess> process_;
    int base_port_ = 0;
    int api_port_ = 0;
    int obs_port_ = 0;
};

}  // namespace qm::test
