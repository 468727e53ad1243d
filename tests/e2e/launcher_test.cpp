#include "support/backend_process.h"
#include "support/files.h"
#include "support/raw_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Launcher events after the ready event, leaving out the engine's own outcome.
std::vector<nlohmann::json> events_after_ready(const ChildProcess& process) {
    std::vector<nlohmann::json> out;
    bool after = false;
    for (const auto& e : process.events()) {
        // The event name is compared first because a const JSON object must not be indexed with a
        // key it lacks, and only state events are known to carry "state".
        if (after && !(e["event"] == "state" && (e["state"] == "ready" || e["state"] == "error"))) {
            out.push_back(e);
        }
        // Set after the test above, so the ready event itself stays out of the result.
        if (e["event"] == "ready") after = true;
    }
    return out;
}

TEST(LauncherTest, StartsAnnouncesPortsAndEndsCleanlyOnSigterm) {
    // Local mode with no model in an empty cache and no download: the engine's error state
    // comes at once and nothing else follows the ready event.
    TempDir models;
    Backend::Options options;
    options.env["HF_HOME"] = models.path().string();
    auto backend = Backend::start(options);
    auto& process = backend->process();
    const auto events = process.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].dump(),
              R"({"event":"state","message":"Starting web server...","state":"initializing"})");
    EXPECT_EQ(process.lines()[0],
              R"({"event": "state", "state": "initializing", "message": "Starting web server..."})");
    const auto loading = process.wait_for_line_containing("Loading transcription engine...");
    ASSERT_TRUE(loading);
    EXPECT_EQ(*loading,
              R"({"event": "state", "state": "initializing", "message": "Loading transcription engine..."})");
    const auto ready = process.wait_for_line_containing(R"("event": "ready")");
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "{\"event\": \"ready\", \"port\": " + std::to_string(backend->api_port()) +
                          ", \"obs_port\": " + std::to_string(backend->obs_port()) + "}");
    EXPECT_EQ(backend->api_port(), backend->obs_port() + 1);

    const std::string settings = read_all(backend->user_dir() / "config.yaml");
    EXPECT_NE(settings.find("web_server:\n  host: \"127.0.0.1\"\n  port: " +
                            std::to_string(backend->base_port()) + "\n"),
              std::string::npos)
        << settings;
    // A new installation stays in local mode: nothing moves it to a cloud mode.
    EXPECT_EQ(settings.find("remote:"), std::string::npos) << settings;
    EXPECT_TRUE(fs::exists(backend->user_dir() / "app.lock"));

    EXPECT_EQ(backend->terminate(), 0);
    const auto after = events_after_ready(process);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].dump(), R"({"event":"shutdown"})");
    EXPECT_FALSE(fs::exists(backend->user_dir() / "app.lock"));
}

// The launcher's tests run in BYOK mode (no model to load), but for the first, which starts
// with a new settings file, as a new installation does: in local mode.
Backend::Options byok() {
    Backend::Options options;
    options.settings_yaml = kByokSettings;
    return options;
}

TEST(LauncherTest, SigintWhileServingShutsDown) {
    auto backend = Backend::start(byok());
    backend->process().signal(SIGINT);
    EXPECT_EQ(backend->process().wait_exit(15s), 0);
    EXPECT_TRUE(backend->process().wait_for_event("shutdown", 1s));
    EXPECT_FALSE(fs::exists(backend->user_dir() / "app.lock"));
}

TEST(LauncherTest, SecondInstanceIsRefused) {
    auto first = Backend::start(byok());
    const std::string lock = read_all(first->user_dir() / "app.lock");
    ChildProcess second(QM_EXECUTABLE, {"--port", std::to_string(free_port_block(6))},
                        {{"HOME", first->home().string()}});
    EXPECT_EQ(second.wait_exit(15s), 1);
    EXPECT_EQ(second.lines(),
              std::vector<std::string>{R"({"event": "error", "message": "Another instance is already running"})"});
    EXPECT_EQ(read_all(first->user_dir() / "app.lock"), lock);
    EXPECT_EQ(first->terminate(), 0);
}

TEST(LauncherTest, BadCommandLineEndsWithStatus2BeforeAnything) {
    // The first element names its type so that the type of the list can be deduced. Values must be
    // plain decimal: "0x1F90" would be 8080 in hexadecimal and "8080.0" is a whole number, yet
    // both are refused.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "word"}, {"--bogus"}, {"--port"}, {"--port", "0x1F90"},
          {"--port=8080.0"}, {"--port", ""}, {"--port", "80__80"}}) {
        TempDir home;
        ChildProcess process(QM_EXECUTABLE, args, {{"HOME", home.path().string()}});
        EXPECT_EQ(process.wait_exit(10s), 2);
        EXPECT_TRUE(process.lines().empty());
        // Leaves out the first letter, so "usage" and "Usage" both match.
        EXPECT_NE(process.stderr_text().find("sage"), std::string::npos) << process.stderr_text();
        // Arguments are checked before the per-user directory is made, so a typing error leaves no
        // trace on disk.
        EXPECT_FALSE(fs::exists(home.path() / ".quillmere"));
    }
}

TEST(LauncherTest, PortTakesTheLastValueAndLeadingZeros) {
    Backend::Options options = byok();
    options.base_port = free_port_block(6);
    // The launcher helper passes its own --port first; the later one wins.
    options.args = {"--port", " 0" + std::to_string(options.base_port) + " "};
    auto backend = Backend::start(options);
    EXPECT_EQ(backend->obs_port(), options.base_port);
    EXPECT_NE(read_all(backend->user_dir() / "config.yaml")
                  .find("  port: " + std::to_string(options.base_port) + "\n"),
              std::string::npos);
    EXPECT_EQ(backend->terminate(), 0);
}

TEST(LauncherTest, ControlPortOutsideTcpRangeIsAFailure) {
    TempDir home;
    // 70000 is a well-formed integer, so it passes the argument check that would give status 2. It
    // exceeds 65535, the highest TCP port, and the start fails later with status 1 and an error
    // event.
    ChildProcess process(QM_EXECUTABLE, {"--port", "70000"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(process.wait_exit(20s), 1);
    EXPECT_TRUE(process.wait_for_event("error", 1s));
    // The process has ended and its error event has been read, so no waiting time is needed to
    // show that ready never came.
    EXPECT_FALSE(process.wait_for_event("ready", 0s));
    EXPECT_FALSE(fs::exists(home.path() / ".quillmere" / "app.lock"));
}

TEST(LauncherTest, LockTroubleBeforeStartEndsWithStatus1AndNoEvent) {
    // The per-user directory cannot be made because a file stands in its place.
    TempDir home;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child starts.
    std::ofstream(home.path() / ".quillmere") << "not a directory";
    ChildProcess process(QM_EXECUTABLE, {"--port", std::to_string(free_port_block(6))},
                         {{"HOME", home.path().string()}});
    EXPECT_EQ(process.wait_exit(15s), 1);
    // Unlike a refused second instance, this failure is told on stderr only.
    EXPECT_TRUE(process.events().empty());
    EXPECT_FALSE(process.stderr_text().empty());
}

TEST(LauncherTest, HelpEndsWithStatus0) {
    TempDir home;
    ChildProcess process(QM_EXECUTABLE, {"--help"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(process.wait_exit(10s), 0);
    // --port is the display server's first port; the control API takes the one after it.
    EXPECT_TRUE(process.wait_for_line_containing(
        "First port of the caption display server (default: 8080); the control API listens on the next", 1s));
}

// A settings file that is not a map of settings, or not YAML at all (a file cut short in a
// quoted text or a list, tabs as indentation), ends the start with the failure event and
// status 1; the user's file is left exactly as it was.
TEST(LauncherTest, UnreadableSettingsEndWithAFailureEvent) {
    const std::string contents[] = {
        "- a list\n- not settings\n",
        "key: 'unterminated\n",
        "user:\n  name: \"Ann\ndisplay:\n  max_lines: 5\n",
        "updates:\n  skipped_versions: [2.0.20, 2.1\n",
        "user:\n\tname: Ann\n",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        TempDir temp;
        const fs::path home = temp.path() / "h\xC3\xA9";
        const fs::path settings = home / ".quillmere" / "config.yaml";
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << content;
        ChildProcess process(QM_EXECUTABLE, {"--port", std::to_string(free_port_block(6))},
                             {{"HOME", home.string()}});
        EXPECT_EQ(process.wait_exit(15s), 1);
        const auto error = process.wait_for_event("error", 1s);
        ASSERT_TRUE(error);
        EXPECT_NE((*error)["message"].get<std::string>().find(settings.string()), std::string::npos);
        EXPECT_TRUE(process.wait_for_line_containing("h\\u00e9", 1s));
        EXPECT_FALSE(process.wait_for_event("ready", 0s));
        EXPECT_EQ(read_all(settings), content);
        EXPECT_FALSE(fs::exists(home / ".quillmere" / "app.lock"));
    }
}

TEST(LauncherTest, ClosedStdoutDoesNotKillTheProcess) {
    TempDir home;
    // The shell closes the child's stdout before it starts writing.
    const int port = free_port_block(6);
    // exec replaces the shell with the program, so the signal and the exit status below belong to
    // the program and not to the shell. ">&-" closes descriptor 1.
    ChildProcess process("/bin/sh",
                         {"-c", std::string("exec \"") + QM_EXECUTABLE + "\" --port " +
                                    std::to_string(port) + " >&-"},
                         {{"HOME", home.path().string()}});
    const fs::path lock = home.path() / ".quillmere" / "app.lock";
    // With stdout closed there is no event to wait for, so the lock file serves as the sign of
    // life, polled for up to 200 x 25 ms = 5 s. The half second after it leaves time for writes to
    // the closed stdout to fail.
    for (int i = 0; i < 200 && !fs::exists(lock); ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(process.running());
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(15s), 0);
}

// The ready event comes once the control port listens: a front end that connects the
// moment it reads the event is never refused.
TEST(LauncherTest, TheControlPortTakesConnectionsOnceReadyIsPrinted) {
    for (int start = 0; start < 3; ++start) {
        auto backend = Backend::start(byok());
        EXPECT_NO_THROW(RawConnection{backend->api_port()}) << "start " << start;
        EXPECT_EQ(backend->terminate(), 0);
    }
}

// A control port that cannot be bound: the error event takes the ready event's place.
TEST(LauncherTest, ATakenControlPortIsAnErrorEventInsteadOfReady) {
    const int base = free_port_block(6);
    // Only the second port of the block is taken. The base port stays free, so the failure has to
    // come from the control port.
    PortBlocker taken(base + 1);
    TempDir home;
    ChildProcess process(QM_EXECUTABLE, {"--port", std::to_string(base)}, {{"HOME", home.path().string()}});
    EXPECT_EQ(process.wait_exit(20s), 1);
    const auto error = process.wait_for_event("error", 1s);
    ASSERT_TRUE(error);
    EXPECT_NE((*error)["message"].get<std::string>().find("Address already in use"), std::string::npos)
        << *error;
    EXPECT_FALSE(process.wait_for_event("ready", 0s));
    EXPECT_FALSE(fs::exists(home.path() / ".quillmere" / "app.lock"));
}

std::string environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(all.begin(), all.end(), '\0', '\n');
    return all;
}


// The speech model's threads wait passively (no spinning beside OBS or a game), unless the
// user chose a policy; the process keeps its id through the fresh start that takes.
TEST(LauncherTest, SpeechThreadsWaitPassivelyUnlessAPolicyIsChosen) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "OMP_WAIT_POLICY=PASSIVE\n"},
        {{{"OMP_WAIT_POLICY", "ACTIVE"}}, "OMP_WAIT_POLICY=ACTIVE\n"},
        {{{"GOMP_SPINCOUNT", "1000"}}, "GOMP_SPINCOUNT=1000\n"},
    };
    for (const auto& c : cases) {
        Backend::Options options;
        options.env = c.env;
        auto backend = Backend::start(options);
        const std::string env = environment_of(backend->process().pid());
        EXPECT_NE(env.find(c.expected), std::string::npos) << c.expected;
        if (c.expected.rfind("GOMP", 0) == 0) EXPECT_EQ(env.find("OMP_WAIT_POLICY="), std::string::npos);
        EXPECT_EQ(backend->terminate(), 0);
    }
}

}  // namespace
}  // namespace qm::test
