// Runs the real executable transcribing from the virtual microphone into a fake recogniser,
// for the browser tests of the control port's /obs mount. Takes commands on stdin, one JSON
// object per line:
//   {"cmd":"final","text":"..."}    the recogniser sends a final
//   {"cmd":"preview","text":"..."}  the recogniser sends a preview
//   {"cmd":"quit"}                  stop transcription, end the executable, exit
// Usage: qm_backend_driver <settings-yaml> [font-file...]; the font files are copied into the
// user's fonts directory. Prints "listening <api-port> <display-port>" once transcribing and
// "ok" after every command.
#include "support/backend_process.h"
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace qm::test;

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

int main(int argc, char** argv) try {
    check(argc >= 2, "usage: qm_backend_driver <settings-yaml> [font-file...]");
    TempDir mic_dir;
    use_virtual_mic({"/dev/null"}, mic_dir.path());
    FakeRecognizer fake;

    Backend::Options options;
    options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: test-key\n  deepgram_url: \"" +
                            fake.base_url() + "\"\n" + argv[1];
    auto backend = Backend::start(options);
    const auto fonts = backend->user_dir() / "fonts";
    fs::create_directories(fonts);
    for (int i = 2; i < argc; ++i) fs::copy_file(argv[i], fonts / fs::path(argv[i]).filename());

    check(backend->process().wait_for_event("state", std::chrono::seconds(20), {{"state", "ready"}}).has_value(),
          "the engine never got ready");
    // The ready event comes just before the API listens: retry the first request briefly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        try {
            check(backend->post("/api/start").status == 200, "start refused");
            break;
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    check(fake.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }),
          "no audio reached the recogniser");
    std::cout << "listening " << backend->api_port() << ' ' << backend->obs_port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto command = nlohmann::json::parse(line);
        const auto cmd = command.at("cmd").get<std::string>();
        if (cmd == "quit") break;
        check(cmd == "final" || cmd == "preview", "unknown command " + cmd);
        fake.send_text(deepgram_results(command.at("text").get<std::string>(), cmd == "final"));
        std::cout << "ok" << std::endl;
    }
    backend->post("/api/stop");
    return backend->terminate() == 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    return 1;
}
