/*
 * Starts a program as a child process inside a throwaway home directory. The directory, config
 * file, port and environment are prepared first, then the child is launched, and its ready event
 * supplies the ports it really uses. The home directory is declared before the process, so on
 * destruction the process object goes first and the directory after it.
 */
#include "support/backend_process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qm::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern becomes the real path only after
    // the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<Backend> Backend::start(Options options) {
    auto backend = std::unique_ptr<Backend>(new Backend());
    if (!options.settings_yaml.empty()) {
        std::filesystem::create_directories(backend->user_dir());
        std::ofstream(backend->user_dir() / "config.yaml") << options.settings_yaml;
    }
    backend->base_port_ = options.base_port ? options.base_port : free_port_block(6);
    std::vector<std::string> args{"--port", std::to_string(backend->base_port_)};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Replaces any HOME the caller passed, so the child's home is the directory that user_dir
    // builds on.
    options.env["HOME"] = backend->home().string();
    const std::string executable = options.executable.empty() ? QM_EXECUTABLE : options.executable;
    backend->process_ = std::make_unique<ChildProcess>(executable, args, options.env);
    if (options.wait_ready) {
        const auto ready = backend->process_->wait_for_event("ready", 20s);
        if (!ready) {
            throw std::runtime_error("no ready event; stdout:\n" + [&] {
                std::string all;
                for (const auto& l : backend->process_->lines()) all += l + "\n";
                return all + "stderr:\n" + backend->process_->stderr_text();
            }());
        }
        // Both ports stay 0 when wait_ready is false, so get, post and put need a start that
        // waited.
        backend->api_port_ = (*ready)["port"].get<int>();
        backend->obs_port_ = (*ready)["obs_port"].get<int>();
    }
    return backend;
}

std::optional<int> Backend::terminate(std::chrono::milliseconds timeout) {
    process_->signal(SIGTERM);
    return process_->wait_exit(timeout);
}

}  // namespace qm::test
