// A termination signal ends the executable within 2 seconds whatever it is waiting for: a
// start whose handshake the proxy refused, a connection still opening, a relay server that
// never answers, the account proxy or the release server.
#include "fault_harness.h"

#include "support/fake_http_server.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace qm::test {
namespace {

// Scripts the HTTP server to leave a request without a response. The request is still counted,
// which is how the cases below know that a call has reached the server and is waiting.
ScriptedResponse never_answer(const RecordedRequest&) {
    ScriptedResponse r;
    r.silent = true;
    return r;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One set of peers serves all the cases, so their counters keep growing from case to case. A
// condition on the silent server must compare with a count taken at the start of its own case.
struct Peers {
    FakeRecognizer recognizer;
    // The lambda is called on the spot, which lets the options be filled in within a member
    // initialiser.
    FakeRecognizer refusing_proxy{[] {
        FakeRecognizerOptions o;
        o.handshake = FakeHandshake::refuse;
        o.handshake_reply = R"({"type":"error","message":"no credit"})";
        return o;
    }()};
    BlackholeListener blackhole;
    FakeHttpServer silent{never_answer};
};

// The members are used in order: `settings` gives the text the backend starts with and may put
// files into the directory it receives, `call` then blocks on its own thread, and `waiting` is
// polled until the signal may be sent.
struct Case {
    std::string name;
    int signal;
    std::function<std::string(Peers&, const std::filesystem::path& home)> settings;
    // Starts the call that will be waiting when the signal comes (on a thread of its own).
    std::function<void(Backend&, Peers&)> call;
    // Holds once the call is waiting (`silent_before`: the silent server's earlier requests).
    std::function<bool(Backend&, Peers&, std::size_t silent_before)> waiting;
};

TEST(ShutdownFaultTest, ASignalEndsTheProcessWithinTwoSecondsWhateverItWaitsFor) {
    Peers peers;
    const std::string relay_url = peers.silent.base_url() + "/api/transcription";
    auto start = [](Backend& b, Peers&) { b.post("/api/start"); };
    // A request beyond the earlier ones can only come from the current case, since the cases run
    // one after another.
    auto silent_reached = [](Backend&, Peers& p, std::size_t before) { return p.silent.request_count() > before; };
    auto engine_ready = [](Backend& b) {
        return b.process().wait_for_event("state", 20s, {{"state", "ready"}}).has_value();
    };
    const std::vector<Case> cases = {
        {"pending start, proxy refused the handshake", SIGTERM,
         [](Peers& p, auto&) {
             return "remote:\n  mode: managed\n  auth_token: t\n  server_url: \"" +
                    p.refusing_proxy.base_url() + "\"\n";
         },
         start,
         [](Backend& b, Peers& p, std::size_t) {
             // Only this case uses the refusing proxy, so any connection is its own. The message
             // on stderr shows that the refusal has been read, so the signal comes after it and
             // not during the handshake.
             return p.refusing_proxy.record().connections > 0 &&
                    b.process().stderr_text().find("Auth error from proxy: no credit") != std::string::npos;
         }},
        {"pending start, connection still opening", SIGINT,
         [](Peers& p, auto&) {
             return "remote:\n  mode: byok\n  byok_api_key: k\n  deepgram_url: \"ws://127.0.0.1:" +
                    std::to_string(p.blackhole.port()) + "\"\n";
         },
         start,
         [](Backend& b, Peers&, std::size_t) {
             return b.process().stderr_text().find("Connecting to ws://") != std::string::npos;
         }},
        {"relay start uploading a font to a silent relay", SIGTERM,
         [&](Peers& p, const std::filesystem::path& home) {
             // The file has to exist before the backend starts, as the settings name it by its
             // full path.
             const auto font = home / "Mine.ttf";
             write_all(font, "not really a font");
             return byok_settings(p.recognizer,
                                  "server_sync:\n  enabled: true\n  url: \"" + relay_url +
                                      "\"\ndisplay:\n  font_source: Custom File\n  custom_font_file: \"" +
                                      font.string() + "\"\n");
         },
         start,
         silent_reached},
        {"relay posts waiting for a silent relay", SIGINT,
         [&](Peers& p, auto&) {
             return byok_settings(p.recognizer, "server_sync:\n  enabled: true\n  url: \"" + relay_url + "\"\n");
         },
         [](Backend& b, Peers& p) {
             // The start has to be answered before the caption is sent, because the recogniser
             // needs an open stream to send it over.
             b.post("/api/start");
             p.recognizer.send_text(deepgram_results("for the relay", true));
         },
         silent_reached},
        {"login at a silent account proxy", SIGTERM,
         [](Peers& p, auto&) { return byok_settings(p.recognizer); },
         [](Backend& b, Peers& p) {
             // The login request itself names the server to contact, so this case needs no extra
             // settings.
             b.post("/api/login", R"({"email":"a@b.c","password":"pw","server_url":")" + p.silent.base_url() + "\"}");
         },
         silent_reached},
        {"update check at a silent release server", SIGINT,
         [](Peers& p, auto&) {
             return byok_settings(p.recognizer, "updates:\n  gitea_url: \"" + p.silent.base_url() + "\"\n");
         },
         [](Backend& b, Peers&) { b.get("/api/check-update"); },
         silent_reached},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto requests_before = peers.silent.request_count();
        // Declared before the backend and so destroyed after it: the font file stays in place as
        // long as the process may read it.
        TempDir files;
        auto backend = start_backend(c.settings(peers, files.path()));
        ASSERT_TRUE(engine_ready(*backend));
        // The call blocks until the process answers or ends, so it cannot run on the thread that
        // sends the signal. An exception leaving the thread function would terminate the whole
        // test program, hence the catch.
        std::thread caller([&] {
            try {
                c.call(*backend, peers);
            } catch (const std::exception&) {
                // The connection ends with the process.
            }
        });
        // A failed ASSERT returns from the test at once, and destroying a thread that is still
        // joinable terminates the program. Being declared last, this joins first, while the
        // backend and the thread object used by the call still exist.
        struct JoinOnExit {
            std::thread& t;
            ~JoinOnExit() { t.join(); }
        } join_on_exit{caller};
        ASSERT_TRUE(eventually([&] { return c.waiting(*backend, peers, requests_before); }))
            << backend->process().stderr_text();

        const auto signalled = std::chrono::steady_clock::now();
        backend->process().signal(c.signal);
        // The wait is far longer than the 2 seconds allowed, so a slow exit is still measured and
        // reported with its real duration.
        const auto status = backend->process().wait_exit(20s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(backend->process().wait_for_event("shutdown", 1s));
        EXPECT_FALSE(std::filesystem::exists(backend->user_dir() / "app.lock"));
        // One exit, one report of the engine's end.
        EXPECT_EQ(occurrences(backend->process().stderr_text(), "DeepgramTranscriptionEngine shut down"), 1u)
            << backend->process().stderr_text();
    }
}

}  // namespace
}  // namespace qm::test
