// The README's quick start, run as written: its curl commands are taken from README.md and
// run in order with curl against the real executable of a new installation, and every
// answer the quick start promises is checked. A command this test does not know fails it,
// so the quick start cannot grow a step that no test has run.
#include "support/backend_process.h"
#include "support/display_feed_client.h"
#include "support/fake_recognizer.h"
#include "support/files.h"
#include "support/process.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The quick start section of the README: from its heading to the next one.
std::string quick_start_section() {
    const std::string readme = read_all(std::filesystem::path(QM_SOURCE_DIR) / "README.md");
    const auto begin = readme.find("## Quick start");
    if (begin == std::string::npos) return {};
    const auto end = readme.find("\n## ", begin + 1);
    return readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The section's text with every run of white space as one space, as Markdown reads it
// (a code span may wrap onto the next line).
std::string flowed(const std::string& text) {
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The code span that starts with `prefix`, e.g. the ready event a streamer is told to wait for.
std::string code_span_starting(const std::string& text, const std::string& prefix) {
    const auto at = text.find("`" + prefix);
    if (at == std::string::npos) return {};
    const auto end = text.find('`', at + 1);
    return text.substr(at + 1, end - at - 1);
}

// Every curl command of the section in order, continuation lines kept as the shell reads them.
std::vector<std::string> curl_commands(const std::string& section) {
    std::vector<std::string> commands;
    std::istringstream lines(section);
    std::string line;
    std::string* open = nullptr;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) {
            open = nullptr;
            continue;
        }
        const std::string text = line.substr(first);
        if (open) {
            *open += "\n" + text;
        } else if (text.rfind("curl ", 0) == 0) {
            commands.push_back(text);
            open = &commands.back();
        }
        if (open && (text.empty() || text.back() != '\\')) open = nullptr;
    }
    return commands;
}

// A command aimed at this test's ports instead of the defaults the README shows.
std::string with_ports(std::string command, const Backend& backend) {
    command = std::regex_replace(command, std::regex("127\\.0\\.0\\.1:8081"),
                                 "127.0.0.1:" + std::to_string(backend.api_port()));
    return std::regex_replace(command, std::regex("127\\.0\\.0\\.1:8080"),
                              "127.0.0.1:" + std::to_string(backend.obs_port()));
}

struct CurlResult {
    int exit_status = -1;
    int http_status = 0;
    std::string body;
};

// Runs the command through the shell, as a streamer pasting it would; curl is only told to
// be quiet and to print the status after the body.
CurlResult run_curl(const std::string& command) {
    const std::string full = command + " -sS -w '\\n%{http_code}' 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run the shell");
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    CurlResult result;
    const int status = pclose(pipe);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto last = out.rfind('\n');
    if (last != std::string::npos) {
        result.http_status = std::atoi(out.c_str() + last + 1);
        result.body = out.substr(0, last);
    } else {
        result.body = out;
    }
    return result;
}

// "PUT /api/config" for a command.
std::string route_of(const std::string& command) {
    std::smatch method;
    const std::string verb =
        std::regex_search(command, method, std::regex("-X ([A-Z]+)")) ? method[1].str() : "GET";
    std::smatch url;
    if (!std::regex_search(command, url, std::regex("http://127\\.0\\.0\\.1:[0-9]+(/[^ '\"]*)"))) return {};
    return verb + " " + url[1].str();
}

// The JSON after -d '...', when there is one.
json body_of(const std::string& command) {
    std::smatch data;
    if (!std::regex_search(command, data, std::regex("-d '([^']*)'"))) return nullptr;
    return json::parse(data[1].str());
}

// How a new installation is set up before the quick start runs, and which of its commands
// belong to that way of getting captions.
struct Route {
    std::string name;
    // Settings put before the first command (a streamer's machine would reach the real
    // recogniser; here it is the loopback fake).
    std::function<json(const FakeRecognizer&)> preset;
    // Whether the command is one this route runs (the other route's set-up is skipped).
    std::function<bool(const std::string& command)> runs;
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class ReadmeQuickStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_virtual_mic({"/dev/null"}, mic_dir_.path()); }
    static TempDir mic_dir_;
    FakeRecognizer fake_;
};
TempDir ReadmeQuickStart::mic_dir_;

class ReadmeQuickStartRoute : public ReadmeQuickStart, public ::testing::WithParamInterface<Route> {};

// The answers the quick start promises, by route; the README quotes the messages.
void check_answer(const std::string& route, const std::string& command, const CurlResult& got,
                  const std::string& section) {
    SCOPED_TRACE(command);
    ASSERT_EQ(got.exit_status, 0) << got.body;
    ASSERT_EQ(got.http_status, 200) << got.body;
    const json answer = json::parse(got.body);
    if (route == "PUT /api/config") {
        EXPECT_EQ(answer.value("status", ""), "ok");
        const json body = body_of(command);
        ASSERT_TRUE(body.is_object() && body.contains("settings")) << "settings without their wrapper";
        if (body["settings"].contains("remote") && body["settings"]["remote"].contains("byok_api_key")) {
            // "it takes effect at once": the answer says the engine was rebuilt.
            EXPECT_EQ(answer.value("message", ""), code_span_starting(section, "Settings applied"));
            EXPECT_TRUE(answer.value("engine_reloaded", false));
        } else {
            EXPECT_EQ(answer.value("message", "").rfind("Settings applied", 0), 0u) << answer.dump();
        }
    } else if (route == "POST /api/start" || route == "POST /api/stop") {
        const std::string quoted = code_span_starting(
            section, std::string("{\"status\": \"ok\", \"message\": \"Transcription ") +
                         (route == "POST /api/start" ? "started" : "stopped"));
        ASSERT_FALSE(quoted.empty()) << "the README does not say what " << route << " answers";
        EXPECT_EQ(answer, json::parse(quoted));
    } else if (route == "GET /api/audio-devices") {
        EXPECT_TRUE(answer["devices"].is_array()) << answer.dump();
    } else {
        ADD_FAILURE() << "a quick-start command this test does not know: " << route;
    }
}

TEST_P(ReadmeQuickStartRoute, EveryCommandWorksAsWritten) {
    const Route& way = GetParam();
    const std::string section = quick_start_section();
    ASSERT_FALSE(section.empty()) << "README.md has no quick start";
    const std::string text = flowed(section);
    const auto commands = curl_commands(section);
    ASSERT_FALSE(commands.empty());

    // A new installation: no settings file. It starts in local mode; with no speech model to
    // be had here the engine ends in the error state, which the cloud route's key mends.
    auto backend = Backend::start();
    ASSERT_TRUE(backend->process()
                    .wait_for_line([](const std::string& line) {
                        return line.find("\"event\": \"state\"") != std::string::npos &&
                               line.find("\"initializing\"") == std::string::npos;
                    }, 20s)
                    .has_value());
    // The ready event the streamer is told to wait for, with the ports it names.
    const std::string promised_ready = code_span_starting(text, "{\"event\": \"ready\"");
    ASSERT_FALSE(promised_ready.empty());
    const auto ready = backend->process().wait_for_event("ready");
    ASSERT_TRUE(ready.has_value());
    // The README's ports are the defaults: 8080 the page, 8081 the control API.
    json expected = json::parse(promised_ready);
    ASSERT_EQ(expected.value("port", 0), 8081) << promised_ready;
    ASSERT_EQ(expected.value("obs_port", 0), 8080) << promised_ready;
    expected["port"] = backend->api_port();
    expected["obs_port"] = backend->obs_port();
    EXPECT_EQ(json(*ready), expected) << "the README's ready event has another form";

    const json preset = way.preset(fake_);
    if (!preset.is_null()) {
        const auto reply = backend->put("/api/config", json{{"settings", preset}}.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // The page URL a streamer gives OBS serves the caption page.
    const std::string page_url = code_span_starting(text, "http://127.0.0.1:8080/");
    ASSERT_FALSE(page_url.empty());
    const auto page = http_request(backend->obs_port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    // A page already open when the look changes is told to reload itself.
    FeedClient open_page(backend->obs_port(), "/ws");

    std::vector<std::string> ran;
    for (const auto& written : commands) {
        if (!way.runs(written)) continue;
        const std::string command = with_ports(written, *backend);
        const CurlResult got = run_curl(command);
        check_answer(route_of(written), written, got, text);
        if (::testing::Test::HasFatalFailure()) return;
        ran.push_back(route_of(written));
    }
    EXPECT_NE(std::find(ran.begin(), ran.end(), "POST /api/start"), ran.end()) << "the quick start never starts";

    // The look reached the open page.
    bool told_to_reload = false;
    const auto reload_deadline = std::chrono::steady_clock::now() + 5s;
    while (!told_to_reload && std::chrono::steady_clock::now() < reload_deadline) {
        const auto message = open_page.read(1s);
        if (!message) continue;
        const json parsed = json::parse(*message, nullptr, false);
        told_to_reload = parsed.is_object() && parsed.value("type", "") == "reload";
    }
    EXPECT_TRUE(told_to_reload);

    // After the quick start, the next start uses what it set: the language, the microphone
    // and the name, with no reload call anywhere.
    const auto started = backend->post("/api/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(fake_.wait_for_connections([](const auto& all) { return all.size() >= 2; }));
    const auto last = fake_.connections().back();
    EXPECT_NE(last.target.find("language=de"), std::string::npos) << last.target;
    fake_.send_text(deepgram_results("hello from the quick start", true));
    nlohmann::ordered_json item;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (item.is_null() && std::chrono::steady_clock::now() < deadline) {
        const auto transcript = backend->get("/api/transcriptions").json();
        for (const auto& entry : transcript["items"]) {
            if (entry.value("text", "") == "hello from the quick start") item = entry;
        }
        if (item.is_null()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(item.is_object()) << "the final never reached the transcript";
    EXPECT_EQ(item.value("user_name", ""), "Ann") << item.dump();
    // The microphone it picked is one the list showed.
    const auto picked = backend->get("/api/config").json()["audio"]["input_device"];
    bool listed = false;
    const auto devices = backend->get("/api/audio-devices").json();
    for (const auto& device : devices["devices"]) {
        listed = listed || device["index"] == picked;
    }
    EXPECT_TRUE(listed) << picked.dump();
    backend->post("/api/stop");
}

// The start failure the quick start quotes is the one a refused key gives.
TEST_F(ReadmeQuickStart, TheQuotedStartFailureIsTheRefusedKeys) {
    const std::string text = flowed(quick_start_section());
    const std::string quoted = code_span_starting(text, "{\"detail\": \"Failed to start recording: The recogniser refused");
    ASSERT_FALSE(quoted.empty());
    Backend::Options options;
    options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: wrong\n  deepgram_url: \"" + fake_.base_url() + "\"\n";
    auto backend = Backend::start(options);
    ASSERT_TRUE(backend->process().wait_for_event("state", 20s, {{"state", "ready"}}).has_value());
    fake_.refuse_upgrades(401, 1);
    const auto reply = backend->post("/api/start");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body), json::parse(quoted));
}

const Route kCloudKey{
    "CloudKey",
    [](const FakeRecognizer& fake) { return json{{"remote", {{"deepgram_url", fake.base_url()}}}}; },
    [](const std::string&) { return true; },
};

INSTANTIATE_TEST_SUITE_P(Routes, ReadmeQuickStartRoute, ::testing::Values(kCloudKey),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::test
