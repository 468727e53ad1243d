// Captions into a real OBS stream, end to end: OBS 29 headless under Xvfb streams RTMP to an
// ffmpeg listener; the back end follows the stream (obs.follow_stream) with the fake
// recogniser, and the captions are read back out of the video that ffmpeg received.
//
// OBS tries to reach the internet as it starts, and tests never may: the whole scenario runs
// in a private network namespace holding only loopback. The test re-runs itself there
// through unshare(1); a machine that cannot make one fails the test, saying why.
#include "obs_profile.h"

#include "obs/obs_auth.h"
#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/fake_recognizer.h"
#include "support/net_test_client.h"
#include "support/virtual_mic.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kInsideEnv = "QM_OBS_LIVE_NAMESPACE";
constexpr int kRtmpPort = 1935;
constexpr int kWsPort = 4455;
constexpr const char* kPassword = "correct horse";

const std::vector<std::string> kFinals = {
    "Hello from a real stream",
    "the second caption arrives",
    "and the third one ends it",
};

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// Brings the namespace's loopback interface up (a new namespace has it down).
void loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
    ::close(fd);
}

// True once something listens on the port (IPv4 or IPv6). Read from /proc: ffmpeg's listener
// takes exactly one connection, so a probe by connecting would use it up.
bool listening(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.ends_with(hex)) return true;
        }
    }
    return false;
}

// Runs a command to its end; its output on failure.
void run(const std::vector<std::string>& args) {
    ChildProcess process(args.front(), {args.begin() + 1, args.end()});
    const auto status = process.wait_exit(60s);
    ASSERT_EQ(status, 0) << args.front() << " " << args.back() << "\n"
                         << joined(process.lines()) << process.stderr_text();
}

// A blocking obs-websocket client that drives OBS as the streamer would.
class ObsRemote {
public:
    void identify(int port, const std::string& password) {
        ASSERT_TRUE(client_.connect(static_cast<unsigned short>(port), "/",
                                    {{"Sec-WebSocket-Protocol", "obswebsocket.json"}}));
        const auto hello = client_.receive();
        ASSERT_TRUE(hello);
        const auto d = Json::parse(*hello)["d"];
        ASSERT_TRUE(d.contains("authentication")) << *hello;
        const auto auth = obs::authentication_string(password, d["authentication"]["salt"].get<std::string>(),
                                                     d["authentication"]["challenge"].get<std::string>());
        client_.send_text(Json{{"op", 1}, {"d", {{"rpcVersion", 1}, {"authentication", auth}, {"eventSubscriptions", 0}}}}.dump());
        const auto identified = client_.receive();
        ASSERT_TRUE(identified);
        ASSERT_EQ(Json::parse(*identified)["op"], 2) << *identified;
    }
    // Sends a request and returns its answer's `d`.
    Json request(const std::string& type) {
        const std::string id = std::to_string(++next_id_);
        client_.send_text(Json{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}, {"requestData", Json::object()}}}}.dump());
        while (auto text = client_.receive()) {
            const auto message = Json::parse(*text);
            if (message["op"] == 7 && message["d"]["requestId"] == id) return message["d"];
        }
        return Json::object();
    }

private:
    WsTestClient client_;
    int next_id_ = 0;
};

// The caption text of an SRT file, cue by cue, tags removed and lines joined with spaces.
std::vector<std::string> srt_cues(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> cues;
    std::string cue;
    std::istringstream lines(all.str());
    std::string line;
    const std::regex tags(R"(<[^>]*>|\{\\an\d\})");
    const std::regex counter(R"(^\d+$)"), timing(R"(^\d\d:\d\d:\d\d,\d+ --> )");
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            if (!cue.empty()) cues.push_back(cue);
            cue.clear();
            continue;
        }
        if (std::regex_match(line, counter) || std::regex_search(line, timing)) continue;
        const std::string text = std::regex_replace(line, tags, "");
        cue += (cue.empty() ? "" : " ") + text;
    }
    if (!cue.empty()) cues.push_back(cue);
    return cues;
}

// The last lines of OBS's newest log file.
std::string obs_log_tail(const fs::path& home) {
    fs::path newest;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".config" / "obs-studio" / "logs", ec)) {
        if (newest.empty() || entry.path() > newest) newest = entry.path();
    }
    std::ifstream in(newest);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() > 40) lines.erase(lines.begin(), lines.end() - 40);
    return joined(lines);
}

void inside_namespace() {
    loopback_up();
    TempDir work;
    const fs::path obs_home = work.path() / "obs-home";
    write_obs_profile(obs_home, kRtmpPort, kWsPort, kPassword);
    const fs::path received = work.path() / "recv.flv";

    // Xvfb picks a free display itself (its lock files are shared with the host).
    ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    const auto display = xvfb.wait_for_line([](const std::string& l) { return !l.empty(); }, 15s);
    ASSERT_TRUE(display) << "Xvfb did not start: " << xvfb.stderr_text();

    ChildProcess ffmpeg("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "warning", "-y", "-listen", "1", "-i",
                                            "rtmp://127.0.0.1:" + std::to_string(kRtmpPort) + "/live/test",
                                            "-c", "copy", "-f", "flv", received.string()});
    ASSERT_TRUE(eventually([] { return listening(kRtmpPort); }, 10s)) << ffmpeg.stderr_text();

    const auto obs_started = std::chrono::steady_clock::now();
    ChildProcess obs("/usr/bin/obs", {"--disable-updater", "--disable-shutdown-check", "--multi"},
                     {{"HOME", obs_home.string()},
                      {"XDG_CONFIG_HOME", (obs_home / ".config").string()},
                      {"DISPLAY", ":" + *display},
                      {"LIBGL_ALWAYS_SOFTWARE", "1"},
                      {"QT_QPA_PLATFORM", "xcb"}});
    ASSERT_TRUE(eventually([] { return listening(kWsPort); }, 30s))
        << "OBS did not open its WebSocket server:\n" << obs.stderr_text();
    std::cout << "OBS listened after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - obs_started).count()
              << " ms" << std::endl;

    TempDir mic;
    use_virtual_mic({"/dev/null"}, mic.path());
    FakeRecognizer recogniser;
    Backend::Options options;
    options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: test-key\n  deepgram_url: \"" +
                            recogniser.base_url() + "\"\nobs:\n  captions: true\n  follow_stream: true\n"
                            "  url: \"ws://127.0.0.1:" + std::to_string(kWsPort) + "\"\n  password: \"" +
                            kPassword + "\"\n";
    auto backend = Backend::start(options);
    ASSERT_TRUE(backend->process().wait_for_event("state", 20s, {{"state", "ready"}}));
    auto status = [&] {
        try {
            return backend->get("/api/status").json();
        } catch (const std::exception&) {
            return Json::object();
        }
    };
    ASSERT_TRUE(eventually([&] { return status().value("obs", "") == "idle"; }, 15s)) << status().dump();

    ObsRemote remote;
    ASSERT_NO_FATAL_FAILURE(remote.identify(kWsPort, kPassword));
    ASSERT_EQ(remote.request("StartStream")["requestStatus"]["code"], 100);
    ASSERT_TRUE(eventually([&] { return status().value("is_transcribing", false); }, 20s)) << status().dump();
    EXPECT_EQ(status()["obs"], "live");
    ASSERT_TRUE(recogniser.wait_for([](const FakeRecord& r) { return !r.binary_frames.empty(); }));
    for (const auto& text : kFinals) {
        recogniser.send_text(deepgram_results(text, true));
        // Each caption gets its own frames in the video (a pop-on caption takes a dozen or so).
        std::this_thread::sleep_for(1500ms);
    }
    ASSERT_EQ(remote.request("StopStream")["requestStatus"]["code"], 100);
    ASSERT_TRUE(eventually([&] { return !status().value("is_transcribing", true); }, 20s)) << status().dump();
    EXPECT_EQ(status()["obs"], "idle");
    // Quitting while the output still winds down would ask for confirmation.
    ASSERT_TRUE(eventually([&] { return remote.request("GetStreamStatus")["responseData"]["outputActive"] == false; }, 20s));

    // Quit as a user would. OBS 29 under Xvfb sometimes hangs or crashes on its way out after
    // a stream (seen without this program connected too): that is not ours to test, so it
    // only gets a note, and a kill.
    obs.signal(SIGINT);
    if (!obs.wait_exit(10s)) {
        std::cout << "OBS did not quit within 10 s of SIGINT; killed. The end of its log:\n"
                  << obs_log_tail(obs_home) << std::endl;
        obs.signal(SIGKILL);
        obs.wait_exit(5s);
    }
    EXPECT_TRUE(ffmpeg.wait_exit(20s).has_value()) << ffmpeg.stderr_text();
    EXPECT_EQ(backend->terminate(), 0);
    xvfb.signal(SIGTERM);
    xvfb.wait_exit(5s);

    // OBS writes the caption SEI after the picture, which ffmpeg's FLV path ignores: remux to
    // a raw H.264 stream and then to Matroska, where ffmpeg's caption decoder finds them.
    const auto h264 = work.path() / "recv.h264";
    const auto mkv = work.path() / "direct.mkv";
    const auto srt = work.path() / "direct.srt";
    ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", received.string(), "-map", "0:v",
                                 "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", h264.string()}));
    ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-framerate", "30", "-i", h264.string(),
                                 "-c", "copy", mkv.string()}));
    ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "movie=" + mkv.string() + "[out+subcc]", "-map", "0:1", srt.string()}));
    const auto cues = srt_cues(srt);
    std::string all;
    for (const auto& cue : cues) all += cue + "\n";
    // Each final shows, in the order spoken.
    std::size_t from = 0;
    for (const auto& text : kFinals) {
        std::size_t cue = from;
        while (cue < cues.size() && cues[cue].find(text) == std::string::npos) ++cue;
        ASSERT_LT(cue, cues.size()) << "\"" << text << "\" is not in the video's captions after cue " << from
                                    << ":\n" << all;
        from = cue;
    }
}

TEST(ObsLiveStream, FollowsARealObsStreamAndTheCaptionsAreInTheVideo) {
    if (std::getenv(kInsideEnv)) return inside_namespace();

    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/obs", "/usr/bin/Xvfb", "/usr/bin/ffmpeg"}) {
        ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: scripts/setup.sh installs it";
    }
    const auto started = std::chrono::steady_clock::now();
    ChildProcess inside("/usr/bin/unshare",
                        {"--net", "--", self_exe(), "--gtest_filter=ObsLiveStream.*", "--gtest_brief=0"},
                        {{kInsideEnv, "1"}});
    const auto status = inside.wait_exit(150s);
    const std::string output = joined(inside.lines()) + inside.stderr_text();
    ASSERT_TRUE(status.has_value()) << "the run in its network namespace did not end:\n" << output;
    ASSERT_EQ(*status, 0) << (inside.stderr_text().starts_with("unshare:")
                                  ? "cannot make a private network namespace here (root or "
                                    "CAP_SYS_ADMIN is needed); the real OBS cannot run:\n"
                                  : "the run in its network namespace failed:\n")
                          << output;
    std::cout << "in the namespace: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms" << std::endl;
}

}  // namespace
}  // namespace qm::test
