// Runs the real executable transcribing from the virtual microphone into a fake recogniser,
// for the browser tests of the control port's /obs mount. Takes commands on stdin, one JSON
// object per line:
//   {"cmd":"final","text":"..."}    the recogniser sends a final
//   {"cmd":"preview","text":"..."}  the recogniser sends a preview
//   {"cmd":"put","settings":{...}}  PUT /api/config with {"settings": ...}
//   {"cmd":"restart","down_ms":N}   stop and end the executable, keep it down N ms, start
//                                   it again on the same ports and start transcribing
//   {"cmd":"quit"}                  stop transcription, end the executable, exit
// A final may carry "translations": {"JA": "...", ...}: what the driver's fake DeepL answers
// for its text in each target (others come back as "<text> [<target>]"). "{translator}" in
// the settings is replaced by that fake's address.
// Usage: qm_backend_driver <settings-yaml> [font-file...]; the font files are copied into the
// user's fonts directory. Prints "listening <api-port> <display-port>" once transcribing and
// "ok" after every command. With QM_DRIVER_IDLE=1 the back end gets no recogniser key and
// is not started: the test does both (the control page's test), and "listening" comes once
// the engine has reported its state.
#include "support/backend_process.h"
#include "support/fake_http_server.h"
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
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
    // A fake DeepL: the translations the commands gave, by text and target code.
    std::mutex table_mutex;
    std::map<std::string, nlohmann::json> table;
    FakeHttpServer translator([&](const RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body);
        const std::string target = body.at("target_lang");
        auto translations = nlohmann::json::array();
        std::lock_guard lock(table_mutex);
        for (const auto& item : body.at("text")) {
            const std::string text = item.get<std::string>();
            const auto known = table.find(text);
            const bool listed = known != table.end() && known->second.contains(target);
            translations.push_back({{"text", listed ? known->second[target].get<std::string>()
                                                    : text + " [" + target + "]"}});
        }
        ScriptedResponse response;
        response.body = nlohmann::json{{"translations", translations}}.dump();
        return response;
    });
    std::string settings = argv[1];
    for (auto at = settings.find("{translator}"); at != std::string::npos; at = settings.find("{translator}"))
        settings.replace(at, std::string("{translator}").size(), translator.base_url());

    const char* idle_env = std::getenv("QM_DRIVER_IDLE");
    const bool idle = idle_env && std::string(idle_env) == "1";
    Backend::Options options;
    options.settings_yaml = "remote:\n  mode: byok\n" +
                            std::string(idle ? "" : "  byok_api_key: test-key\n") +
                            "  deepgram_url: \"" + fake.base_url() + "\"\n" + settings;
    std::vector<std::string> font_files(argv + 2, argv + argc);
    const auto launch = [&] {
        auto backend = Backend::start(options);
        const auto fonts = backend->user_dir() / "fonts";
        fs::create_directories(fonts);
        for (const auto& file : font_files) fs::copy_file(file, fonts / fs::path(file).filename());

        // Idle, the engine has no key yet: whatever it reports, the API serves.
        check(idle ? backend->process().wait_for_event("ready", std::chrono::seconds(20)).has_value()
                   : backend->process().wait_for_event("state", std::chrono::seconds(20), {{"state", "ready"}}).has_value(),
              "the engine never got ready");
        if (idle) return backend;
        const std::size_t connections = fake.connections().size();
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
        check(fake.wait_for_connections([&](const std::vector<FakeConnection>& all) {
                  return all.size() > connections && all.back().audio_samples > 0;
              }),
              "no audio reached the recogniser");
        return backend;
    };
    auto backend = launch();
    options.base_port = backend->base_port();  // a restart comes back on the same ports
    std::cout << "listening " << backend->api_port() << ' ' << backend->obs_port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto command = nlohmann::json::parse(line);
        const auto cmd = command.at("cmd").get<std::string>();
        if (cmd == "quit") break;
        if (cmd == "put") {
            const auto body = nlohmann::json{{"settings", command.at("settings")}}.dump();
            check(backend->put("/api/config", body).status == 200, "settings refused");
            std::cout << "ok" << std::endl;
            continue;
        }
        if (cmd == "restart") {
            backend->post("/api/stop");
            check(backend->terminate() == 0, "the executable did not end cleanly");
            backend.reset();
            // The server stays away for a while, as a real restart does.
            std::this_thread::sleep_for(std::chrono::milliseconds(command.value("down_ms", 0)));
            backend = launch();
            std::cout << "ok" << std::endl;
            continue;
        }
        check(cmd == "final" || cmd == "preview", "unknown command " + cmd);
        if (command.contains("translations")) {
            std::lock_guard lock(table_mutex);
            table[command.at("text").get<std::string>()] = command.at("translations");
        }
        fake.send_text(deepgram_results(command.at("text").get<std::string>(), cmd == "final"));
        std::cout << "ok" << std::endl;
    }
    if (!idle) backend->post("/api/stop");
    return backend->terminate() == 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    return 1;
}
