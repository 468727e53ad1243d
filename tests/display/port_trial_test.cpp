// The display port trial through the real executable, with ports the test occupies itself.
#include "support/backend_process.h"
#include "support/display_feed_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Backend;
using test::PortBlocker;

// The port trial's plain lines, in order.
std::vector<std::string> trial_lines(test::ChildProcess& process) {
    // rfind with position 0 matches only at the start of a line, so a line that merely contains
    // one of these phrases is left out. Lines are kept whole and in the order printed, because the
    // tests address them by index.
    std::vector<std::string> out;
    for (const auto& line : process.lines()) {
        if (line.rfind("Attempting to start web server", 0) == 0 || line.rfind("Port ", 0) == 0 ||
            line.rfind("Web server ", 0) == 0 || line.rfind("WARNING: ", 0) == 0 ||
            line.rfind("ERROR: Web server", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(PortTrial, SkipsTakenPortsAndServesTheFeedOnTheNextFreeOne) {
    const int base = test::free_port_block(6);
    PortBlocker first(base), second(base + 1);
    Backend::Options options;
    options.settings_yaml = test::kByokSettings;  // the port trial in BYOK mode: no model to load
    options.base_port = base;
    auto backend = Backend::start(options);
    EXPECT_EQ(backend->obs_port(), base + 2);
    EXPECT_EQ(backend->api_port(), base + 3);
    const auto lines = trial_lines(backend->process());
    ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Attempting to start web server at " + url(base));
    EXPECT_EQ(lines[1].rfind("ERROR: Web server failed to start: ", 0), 0u);
    EXPECT_EQ(lines[2], "Port " + std::to_string(base) + " is in use, trying next port...");
    EXPECT_EQ(lines[3], "Attempting to start web server at " + url(base + 1));
    EXPECT_EQ(lines[5], "Port " + std::to_string(base + 1) + " is in use, trying next port...");
    EXPECT_EQ(lines[6], "Attempting to start web server at " + url(base + 2));
    EXPECT_EQ(lines[7], "Web server started at " + url(base + 2));

    // The display serves its page, and a font request it refuses, on the port it got.
    auto page = test::http_request(base + 2, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Transcription Display</title>"), std::string::npos);
    auto font = test::http_request(base + 2, "GET", "/fonts/..");
    EXPECT_EQ(font.status, 404);
    // The control API mounts the same application under /obs; its feed lands on the display
    // loop (the status counts no change, but the handshake succeeds and it stays open).
    auto mounted = test::http_request(backend->api_port(), "GET", "/obs/");
    EXPECT_EQ(mounted.status, 200);
    EXPECT_NE(mounted.body.find("window.location.host + '/obs/ws'"), std::string::npos);
    test::FeedClient through_mount(backend->api_port(), "/obs/ws");
    EXPECT_TRUE(through_mount.silent_for(200ms));

    auto status = backend->get("/api/status").json();
    EXPECT_EQ(status["web_server"]["port"], base + 2);
    EXPECT_EQ(status["web_server"]["running"], true);
    EXPECT_EQ(backend->terminate(), 0);
    bool started = false;
    for (const auto& line : backend->process().lines()) {
        started = started || line.rfind("Web server started", 0) == 0;
        if (started) {
            EXPECT_EQ(line.find("ERROR: "), std::string::npos) << "a clean stop prints no error: " << line;
        }
    }
}

TEST(PortTrial, AllFiveTakenEndsWithTheWarning) {
    const int base = test::free_port_block(6);
    std::vector<std::unique_ptr<PortBlocker>> blockers;
    for (int i = 0; i < 5; ++i) blockers.push_back(std::make_unique<PortBlocker>(base + i));
    Backend::Options options;
    options.settings_yaml = test::kByokSettings;  // the port trial in BYOK mode: no model to load
    options.base_port = base;
    options.wait_ready = false;
    auto backend = Backend::start(options);
    // The control port, the --port value plus 1, is one of those taken: the error event
    // comes instead of the ready event.
    EXPECT_EQ(backend->process().wait_exit(20s), 1);
    const auto error = backend->process().wait_for_event("error", 1s);
    ASSERT_TRUE(error);
    EXPECT_NE((*error)["message"].get<std::string>().find("('127.0.0.1', " + std::to_string(base + 1) +
                                                         "): Address already in use"),
              std::string::npos)
        << *error;
    EXPECT_FALSE(backend->process().wait_for_event("ready", 0s));
    const auto lines = trial_lines(backend->process());
    ASSERT_EQ(lines.size(), 16u) << ::testing::PrintToString(lines);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[3 * i], "Attempting to start web server at " + url(base + i));
        EXPECT_EQ(lines[3 * i + 2], "Port " + std::to_string(base + i) + " is in use, trying next port...");
    }
    EXPECT_EQ(lines[15], "WARNING: Could not start web server on any port");
}

TEST(PortTrial, AnAddressTheMachineDoesNotHaveStopsAfterOneAttempt) {
    const int base = test::free_port_block(6);
    Backend::Options options;
    options.settings_yaml = test::kByokSettings;  // the port trial in BYOK mode: no model to load
    options.base_port = base;
    options.args = {"--host", "192.0.2.1"};  // documentation range: never local
    options.wait_ready = false;
    auto backend = Backend::start(options);
    ASSERT_TRUE(backend->process().wait_for_line_containing("WARNING: Could not start web server on any port", 20s));
    std::vector<std::string> lines;
    for (const auto& line : trial_lines(backend->process())) {
        if (line.rfind("WARNING: ", 0) == 0 || line.rfind("Attempting", 0) == 0 ||
            line.rfind("Web server failed", 0) == 0 || line.rfind("ERROR: Web server", 0) == 0) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Attempting to start web server at http://192.0.2.1:" + std::to_string(base));
    EXPECT_EQ(lines[1].rfind("ERROR: Web server failed to start: ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Web server failed to start: ", 0), 0u);
    EXPECT_NE(lines[2].find("assign"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "WARNING: Could not start web server on any port");
}

}  // namespace
}  // namespace qm
