// The back end's entry point: reads the command line, takes the single-instance lock, loads
// the settings, builds the controller and the control API, announces the ports as launcher
// events on standard output and serves until told to stop.
#include "backend/api_server.h"
#include "backend/app_controller.h"
#include "backend/on_device_engine.h"
#include "recognition/device_manager.h"
#include "settings/config.h"
#include "core/console.h"
#include "settings/instance_lock.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

using nlohmann::ordered_json;

// Self-pipe written by the signal handler; the main thread reads the flag between start-up
// steps, and the API loop watches the pipe while serving.
// Atomic, not volatile sig_atomic_t: the signal may run its handler on any thread (an asio
// resolver thread, say) while the main thread reads the flag.
std::atomic<bool> g_termination_requested{false};
int g_stop_pipe[2] = {-1, -1};

// Abandons outbound HTTP calls at once. An account call or update check holds the API loop
// while it waits, so the loop could not see the pipe until the wait ran out; the handler
// raises this flag directly. Static storage: it outlives every reader.
std::atomic<bool> g_outbound_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "raised from a signal handler");

extern "C" void on_termination_signal(int) {
    g_termination_requested.store(true);
    g_outbound_cancel.store(true);
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &byte, 1);
}

void install_termination_handler() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    struct sigaction action{};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

struct TerminationRequested {};

void check_termination() {
    if (g_termination_requested.load()) throw TerminationRequested{};
}

// The speech model's OpenMP threads otherwise spin at every barrier, holding the cores that
// OBS or a game on a streamer's machine needs (measured: finals 20 times later beside one busy
// core, and back to 1 s with passive waiting). The runtime reads its wait policy once, as it
// loads, so the setting needs a fresh image of the program: the same process (its id is
// kept), before anything else has run. A policy the user chose is left alone.
void wait_passively_at_barriers(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    ::execv("/proc/self/exe", argv);  // when that fails, go on as we are
}

// Relative paths that reach the process later (a transcript save) resolve in the directory
// that holds the executable.
void enter_program_root() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) std::filesystem::current_path(exe.parent_path(), ec);
}

struct Options {
    std::string host = "127.0.0.1";
    long long port = 8080;
};

// A whole number as the front end may write it: white space around it, an optional sign,
// decimal digits with single underscores between them, leading zeros allowed. Hexadecimal,
// octal and fractions are refused.
std::optional<long long> parse_whole_number(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    std::string digits;
    bool negative = false;
    std::size_t i = first;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i <= last; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '_' && !digits.empty() && i < last && text[i + 1] >= '0' &&
                   text[i + 1] <= '9') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

// Returns the exit status when the process must end here (help, or a bad command line).
std::optional<int> parse_command_line(int argc, char** argv, Options& options) {
    CLI::App app{"Quillmere headless backend"};
    std::string port_text;
    app.add_option("--host", options.host, "Address the caption display server and the control API listen on (default: 127.0.0.1)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--port", port_text, "First port of the caption display server (default: 8080); the control API listens on the next")
        ->type_name("INT")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.help() << "error: " << e.what() << std::endl;
        return 2;
    }
    if (app.count("--port") > 0) {
        const auto port = parse_whole_number(port_text);
        if (!port) {
            std::cerr << app.help() << "error: argument --port: invalid int value: '" << port_text
                      << "'" << std::endl;
            return 2;
        }
        options.port = *port;
    }
    return std::nullopt;
}

void print_state(const std::string& state, const std::string& message) {
    qm::console::print_event(ordered_json{{"event", "state"}, {"state", state}, {"message", message}});
}

// Everything the main sequence builds, torn down in reverse order.
struct Runtime {
    std::shared_ptr<qm::Config> config;
    std::unique_ptr<qm::AppController> controller;
    std::unique_ptr<qm::APIServer> api;

    void shutdown() {
        if (controller) controller->shutdown();
    }
    ~Runtime() {
        if (controller) {
            // The control API's slot functions must not outlive it.
            controller->on_state_changed.set(print_state);
            controller->on_transcription.set(nullptr);
            controller->on_preview.set(nullptr);
            controller->on_error.set(nullptr);
            controller->on_credits_low.set(nullptr);
        }
        api.reset();
        controller.reset();
    }
};

void run_main_sequence(const Options& options, Runtime& rt) {
    rt.config = std::make_shared<qm::Config>();
    for (const auto& warning : rt.config->load_warnings()) qm::console::print_line(warning);
    check_termination();
    rt.config->set("web_server.host", options.host);
    rt.config->set("web_server.port", options.port);
    check_termination();
    // This build's platform components: the CPU-only compute probe and the on-device engine,
    // so local mode (a new installation's) runs here.
    qm::register_on_device_engine();
    rt.controller = std::make_unique<qm::AppController>(
        rt.config, qm::cpu_only_probe(),
        std::shared_ptr<std::atomic<bool>>(&g_outbound_cancel, [](std::atomic<bool>*) {}));
    rt.controller->on_state_changed.set(print_state);
    rt.controller->initialize();
    check_termination();
    rt.api = std::make_unique<qm::APIServer>(*rt.controller);
    const long long display_port =
        rt.controller->actual_web_port ? *rt.controller->actual_web_port : options.port;
    const long long api_port = display_port + 1;
    // A port outside the TCP range would wrap into some other port; refuse it instead.
    if (api_port < 1 || api_port > 65535) {
        throw std::runtime_error("Control API port " + std::to_string(api_port) +
                                 " is outside 1-65535");
    }
    // Listening before the ready event: the front end connects as soon as it reads it. A
    // port that cannot be bound fails here, and the error event takes the ready event's place.
    rt.api->listen(options.host, static_cast<unsigned short>(api_port));
    check_termination();
    qm::console::print_event(
        ordered_json{{"event", "ready"}, {"port", api_port}, {"obs_port", display_port}});
    rt.api->serve(g_stop_pipe[0]);
    check_termination();
}

}  // namespace

int main(int argc, char** argv) {
    wait_passively_at_barriers(argv);
    std::signal(SIGPIPE, SIG_IGN);  // a vanished reader of stdout must not end the process
    enter_program_root();

    Options options;
    if (auto status = parse_command_line(argc, argv, options)) return *status;

    std::optional<qm::InstanceLock> lock_holder;
    try {
        auto& lock = lock_holder.emplace();
        if (!lock.acquire()) {
            qm::console::print_event(
                ordered_json{{"event", "error"}, {"message", "Another instance is already running"}});
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "Traceback: cannot take the instance lock: " << e.what() << std::endl;
        return 1;
    }

    auto& lock = *lock_holder;
    install_termination_handler();
    int status = 0;
    {
        Runtime rt;
        try {
            run_main_sequence(options, rt);
        } catch (const TerminationRequested&) {
            qm::console::print_event(ordered_json{{"event", "shutdown"}});
        } catch (const std::exception& e) {
            qm::console::print_event(ordered_json{{"event", "error"}, {"message", e.what()}});
            std::cerr << "Traceback: " << e.what() << std::endl;
            status = 1;
        }
        // The one shutdown of every way out; the lock is released after it.
        rt.shutdown();
    }
    lock.release();
    return status;
}
