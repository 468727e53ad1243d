/*
 * Launches the executable for a test in a temporary home and learns which ports it serves.
 * `Backend::start` writes the settings file first, then picks a port block, spawns the child and
 * reads the API and page ports from its ready event. A child that reports its address in use is
 * replaced by one on a fresh block; other failures throw with the child's output in the message.
 * The child's object is destroyed before the home directory is removed.
 */
#include "support/backend_process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qm::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

std::string output_of(ChildProcess& process) {
    std::string all;
    for (const auto& l : process.lines()) all += l + "\n";
    return all + "stderr:\n" + process.stderr_text();
}

// The ready event, or nothing once the child has ended or the deadline has passed.
std::optional<nlohmann::json> wait_ready(ChildProcess& process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Waiting in 200 ms slices lets a child that has died end the wait early instead of using
        // up the whole timeout.
        if (auto ready = process.wait_for_event("ready", 200ms)) return ready;
        if (!process.running() || std::chrono::steady_clock::now() >= deadline) {
            // A last look without waiting catches an event that arrived after the slice ended.
            return process.wait_for_event("ready", 0ms);
        }
    }
}

}  // namespace

std::unique_ptr<Backend> Backend::start(Options options) {
    auto backend = std::unique_ptr<Backend>(new Backend());
    if (!options.settings_yaml.empty()) {
        std::filesystem::create_directories(backend->user_dir());
        std::ofstream(backend->user_dir() / "config.yaml") << options.settings_yaml;
    }
    options.env["HOME"] = backend->home().string();
    const std::string executable = options.executable.empty() ? QM_EXECUTABLE : options.executable;
    // A free block can be taken by another process (a test running beside this one, an
    // outgoing connection's ephemeral port) before the child binds it: then a fresh block.
    for (int attempt = 1;; ++attempt) {
        backend->base_port_ = options.base_port ? options.base_port : free_port_block(6);
        std::vector<std::string> args{"--port", std::to_string(backend->base_port_)};
        args.insert(args.end(), options.args.begin(), options.args.end());
        backend->process_ = std::make_unique<ChildProcess>(executable, args, options.env);
        // Without the wait the API and page ports stay 0, so `get`, `post` and `put` cannot be
        // used.
        if (!options.wait_ready) return backend;
        const auto ready = wait_ready(*backend->process_, 20s);
        if (ready) {
            backend->api_port_ = (*ready)["port"].get<int>();
            backend->obs_port_ = (*ready)["obs_port"].get<int>();
            return backend;
        }
        const bool port_taken = backend->process_->wait_for_line_containing("Address already in use", 0ms).has_value();
        // A port fixed by the caller is not retried, as the next attempt would use the same one.
        if (!port_taken || options.base_port || attempt == 3) {
            throw std::runtime_error("no ready event; stdout:\n" + output_of(*backend->process_));
        }
        backend->process_.reset();
    }
}

std::optional<int> Backend::terminate(std::chrono::milliseconds timeout) {
    process_->signal(SIGTERM);
    return process_->wait_exit(timeout);
}

}  // namespace qm::test
