// Runs one caption display server for the browser tests and takes commands on stdin, one
// JSON object per line:
//   {"cmd":"final","text":"...","user":"..."}   broadcast a final (as the controller posts it)
//   {"cmd":"preview","text":"...","user":"..."} broadcast a preview
//   either with "lang":"ar": to that translation language's feed only
//   {"cmd":"set","name":"max_lines","value":3}  change a display setting
//   {"cmd":"quit"}                               stop the loop and exit
// Usage: qm_display_driver [port] [settings-json]. Prints "listening <port>" once serving
// and "ok" after every command.
#include "core/console.h"
#include "display/transcription_web_server.h"
#include "display/web_server_thread.h"

#include <nlohmann/json.hpp>

#include <future>
#include <iostream>
#include <string>

namespace {

using Json = nlohmann::json;

// Starts from the defaults of DisplaySettings and passes each one as the fallback to value(), so a
// key missing from the JSON keeps its default: {"max_lines":3} changes that field alone. Keys not
// looked up here are ignored; a value of the wrong type throws.
qm::DisplaySettings settings_from(const Json& j) {
    qm::DisplaySettings s;
    s.show_timestamps = j.value("show_timestamps", s.show_timestamps);
    s.fade_after_seconds = j.value("fade_after_seconds", s.fade_after_seconds);
    s.max_lines = j.value("max_lines", s.max_lines);
    s.font_family = j.value("font_family", s.font_family);
    s.font_size = j.value("font_size", s.font_size);
    if (j.contains("fonts_dir")) s.fonts_dir = j["fonts_dir"].get<std::string>();
    s.font_source = j.value("font_source", s.font_source);
    s.websafe_font = j.value("websafe_font", s.websafe_font);
    s.google_font = j.value("google_font", s.google_font);
    s.user_color = j.value("user_color", s.user_color);
    s.text_color = j.value("text_color", s.text_color);
    s.background_color = j.value("background_color", s.background_color);
    if (j.contains("translation_languages"))
        s.translation_languages = j["translation_languages"].get<std::vector<std::string>>();
    return s;
}

// Copies the current settings, changes the one named field and hands the whole set back. An
// unknown name or a value of the wrong type throws before the hand-back, so the server keeps what
// it had and main answers with an error line. The fonts directory and the translation languages
// have no branch here: they come from the start options only.
void set(qm::TranscriptionWebServer& server, const std::string& name, const Json& v) {
    qm::DisplaySettings s = server.display_settings();
    if (name == "show_timestamps") s.show_timestamps = v.get<bool>();
    else if (name == "fade_after_seconds") s.fade_after_seconds = v.get<std::int64_t>();
    else if (name == "max_lines") s.max_lines = v.get<std::int64_t>();
    else if (name == "font_family") s.font_family = v.get<std::string>();
    else if (name == "font_size") s.font_size = v.get<double>();
    else if (name == "font_source") s.font_source = v.get<std::string>();
    else if (name == "websafe_font") s.websafe_font = v.get<std::string>();
    else if (name == "google_font") s.google_font = v.get<std::string>();
    else if (name == "user_color") s.user_color = v.get<std::string>();
    else if (name == "text_color") s.text_color = v.get<std::string>();
    else if (name == "background_color") s.background_color = v.get<std::string>();
    else throw std::runtime_error("unknown setting " + name);
    server.set_display_settings(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
    // Port 0, the default, lets the system pick a free port, which is why the bound port is asked
    // for and printed below.
    const int port = argc > 1 ? std::stoi(argv[1]) : 0;
    const Json options = argc > 2 ? Json::parse(argv[2]) : Json::object();
    auto server = std::make_shared<qm::TranscriptionWebServer>("127.0.0.1", port, settings_from(options));
    qm::WebServerThread thread(server);
    thread.start();
    if (!thread.wait_listening(std::chrono::seconds(10))) {
        qm::console::print_line("failed " + thread.error().value_or("timeout"));
        return 1;
    }
    // The port is read by a task on the server's loop, and get() blocks until that task has run,
    // so the promise captured by reference outlives its use.
    std::promise<int> bound;
    thread.post([&] { bound.set_value(server->bound_port()); });
    qm::console::print_line("listening " + std::to_string(bound.get_future().get()));

    std::string line;
    // End of input leaves the loop just as "quit" does, so the driver also stops when its parent
    // closes the pipe.
    while (std::getline(std::cin, line)) {
        // A blank line gets no answer; a caller counting replies must not expect one.
        if (line.empty()) continue;
        try {
            const Json command = Json::parse(line);
            const std::string cmd = command.at("cmd");
            if (cmd == "quit") break;
            if (cmd == "set") {
                set(*server, command.at("name"), command.at("value"));
            } else {
                const std::string text = command.value("text", "");
                const std::string user = command.value("user", "");
                const bool is_final = cmd == "final";
                const std::string lang = command.value("lang", "");
                // Wait until the loop ran it, so "ok" means the frames are queued.
                std::promise<void> done;
                thread.post([&] {
                    // The last argument is the inverse of is_final: a "final" with "lang":"ar"
                    // passes false, a "preview" passes true.
                    if (!lang.empty()) server->broadcast_translation(lang, text, user, !is_final);
                    else if (is_final) server->broadcast_transcription(text, user);
                    else server->broadcast_preview(text, user);
                    done.set_value();
                });
                // The posted task holds references to this iteration's locals, so they must not go
                // out of scope before it has finished.
                done.get_future().wait();
            }
            qm::console::print_line("ok");
        } catch (const std::exception& e) {
            // A malformed or failing command is answered with "error" instead of "ok", and the
            // loop goes on to the next line.
            qm::console::print_line(std::string("error ") + e.what());
        }
    }
    thread.request_stop();
    return 0;
}
