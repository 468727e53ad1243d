/*
 * Runs ServerSyncClient against local HTTP servers with scripted answers and compares what the
 * server received, the counters and last error from get_stats(), and the lines printed to stdout.
 * Posting happens away from the test thread, so a test that sends captions first waits for a
 * request count or polls the stats, and only then asserts exact values. Refusals, redirects,
 * transport failures and the health threshold each get their own scripted peer. The last tests
 * cover lifetime: posts on borrowed workers outlive the client, while a client with its own
 * workers abandons them on destruction.
 */
#include "relay/relay_client.h"
#include "relay/worker_pool.h"

#include "support/captured_stdout.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::eventually;

// Only the URL varies between tests. The other values reappear as literals in the body and output
// checks of the first test, so a change here must be repeated there.
ServerSyncOptions options_for(const std::string& url) {
    ServerSyncOptions options;
    options.url = url;
    options.room = "studio";
    options.passphrase = "s3cret-pass";
    options.user_name = "Ann";
    return options;
}

// The order is meaningful only because Json is ordered_json, which keeps members as they stood in
// the parsed text. Plain nlohmann::json would sort them by name and hide a wrong order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Holds answers back until released, so posts stay in flight for as long as a test needs.
class Gate {
public:
    // The predicate lets a caller through at once if the gate is already open and sends it back to
    // sleep after a spurious wakeup. Nothing closes the gate again, so one open() releases present
    // and future waiters.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            // Setting the flag under the mutex means a waiter cannot read it as false and then
            // miss the notification before it sleeps. The lock is released before notifying, so
            // woken threads need not wait for it.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(ServerSyncClientTest, PostsEveryCaptionWithMembersInOrderAndPrintsItsLines) {
    test::FakeHttpServer relay;
    test::CapturedStdout out;
    ServerSyncClient client(options_for(relay.base_url() + "/api/transcription?x=1"));
    client.start();
    client.start();  // a second start does nothing
    const auto when = Clock::now();
    client.send_transcription("hello there", when);
    ASSERT_TRUE(relay.wait_for_requests(1, 10s));
    client.send_preview("and mo");
    ASSERT_TRUE(relay.wait_for_requests(2, 10s));
    // A request reaching the server does not yet mean that the client has handled the answer.
    // Waiting for sent to reach 2 makes the later checks of stats and output apply to finished
    // posts.
    ASSERT_TRUE(eventually([&] { return client.get_stats().sent == 2; }));
    client.stop();

    const auto requests = relay.requests();
    Json final_body;
    Json preview_body;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/transcription?x=1");
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        // Each body is filed by its own is_preview flag rather than by its position in the list. A
        // body of the wrong kind would leave one of the two variables null, and the key check
        // below would fail.
        const Json body = Json::parse(request.body);
        (body["is_preview"].get<bool>() ? preview_body : final_body) = body;
    }
    EXPECT_EQ(keys_of(final_body),
              (std::vector<std::string>{"room", "passphrase", "user_name", "text", "timestamp", "is_preview",
                                        "user_color", "text_color", "background_color"}));
    EXPECT_EQ(final_body["room"], "studio");
    EXPECT_EQ(final_body["passphrase"], "s3cret-pass");
    EXPECT_EQ(final_body["user_name"], "Ann");
    EXPECT_EQ(final_body["text"], "hello there");
    EXPECT_EQ(final_body["timestamp"], clock_stamp(when));
    EXPECT_EQ(final_body["is_preview"], false);
    EXPECT_EQ(final_body["user_color"], "#4CAF50");
    EXPECT_EQ(final_body["text_color"], "#FFFFFF");
    EXPECT_EQ(final_body["background_color"], "#000000B3");
    EXPECT_EQ(preview_body["text"], "and mo");
    // The preview is sent without a time of its own, so only the form can be checked: with two
    // colons, a length of 8 leaves six digits, as in 12:34:56.
    const std::string stamp = preview_body["timestamp"];
    EXPECT_TRUE(test::matches_shape(stamp, "#:#:#") && stamp.size() == 8) << stamp;

    const auto stats = client.get_stats();
    EXPECT_EQ(stats.errors, 0u);
    EXPECT_FALSE(stats.last_error);
    EXPECT_EQ(stats.queue_size, 0u);

    // The count proves that the second start() printed nothing, and the next check that the line
    // ends after the room name.
    EXPECT_EQ(out.count_lines_starting_with("Server sync started: room=studio"), 1u);
    EXPECT_TRUE(out.contains_line("Server sync started: room=studio"));
    EXPECT_EQ(out.count_lines_starting_with("[Server Sync] No font configured (font_source=None)"), 2u);
    // matches_shape yields a bool, which adds 0 or 1. Each of the two posts must give one delay
    // line and one timing line, hence the totals of 2.
    std::size_t delays = 0, timings = 0;
    for (const auto& line : out.lines()) {
        delays += test::matches_shape(line, "[Server Sync] Queue delay: #ms");
        timings += test::matches_shape(line, "[Server Sync] HTTP request: #ms, Status: 200");
    }
    EXPECT_EQ(delays, 2u);
    EXPECT_EQ(timings, 2u);
    EXPECT_TRUE(out.contains_line("Server sync stopped"));
    // The passphrase travels in every body but must not appear anywhere in the output.
    EXPECT_EQ(out.text().find("s3cret-pass"), std::string::npos);
}

struct RefusalCase {
    int status;
    std::string body;
    std::string expected_error;
};

TEST(ServerSyncClientTest, RefusedPostsAreCountedWithTheirErrorText) {
    // The error text comes from the body only when it is a JSON object with an "error" member.
    // Plain text, an object with other members, and an array that merely contains the string
    // "error" fall back to the status, as in "Server returned 502".
    const std::vector<RefusalCase> cases = {
        {500, "internal trouble", "Server returned 500"},
        {403, R"({"error": "Wrong passphrase"})", "Wrong passphrase"},
        {400, R"({"detail": "no error member"})", "Server returned 400"},
        {502, R"(["error"])", "Server returned 502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        test::FakeHttpServer relay([&](const test::RecordedRequest&) {
            return test::ScriptedResponse{c.status, c.body, "application/json"};
        });
        test::CapturedStdout out;
        ServerSyncClient client(options_for(relay.base_url() + "/post"));
        client.start();
        client.send_transcription("x");
        ASSERT_TRUE(eventually([&] { return client.get_stats().errors == 1; }));
        EXPECT_EQ(client.get_stats().last_error, c.expected_error);
        EXPECT_TRUE(out.wait_for_prefix("Server sync error: " + c.expected_error, 1, 5s));
        // The output is read without a further wait, so the timing line must already be there once
        // the error line is. A refusal is still an answer and therefore gets a timing line with
        // its status.
        std::size_t timing_lines = 0;
        for (const auto& line : out.lines()) {
            timing_lines += test::matches_shape(line, "[Server Sync] HTTP request: #ms, Status: " + std::to_string(c.status));
        }
        EXPECT_EQ(timing_lines, 1u);

        // A success afterwards clears the last error, whatever its body.
        relay.set_handler([](const test::RecordedRequest&) { return test::ScriptedResponse{200, "not json", "text/plain"}; });
        client.send_transcription("y");
        ASSERT_TRUE(eventually([&] { return client.get_stats().sent == 1; }));
        EXPECT_FALSE(client.get_stats().last_error);
        client.stop();
    }
}

// A post carries the room's passphrase: a redirect is a failure, and its target hears nothing.
TEST(ServerSyncClientTest, RedirectsAreNotFollowed) {
    test::FakeHttpServer elsewhere;
    // The target is a live server that records requests, so a followed redirect would be seen.
    // Status 307 keeps method and body, which means that following it would hand over the
    // passphrase.
    test::FakeHttpServer relay([&](const test::RecordedRequest&) {
        test::ScriptedResponse moved{307, ""};
        moved.headers = {{"Location", elsewhere.base_url() + "/post"}};
        return moved;
    });
    test::CapturedStdout out;
    ServerSyncClient client(options_for(relay.base_url() + "/post"));
    client.start();
    client.send_transcription("x");
    ASSERT_TRUE(eventually([&] { return client.get_stats().errors == 1; }));
    const std::string expected =
        "The server redirected to " + elsewhere.base_url() + "/post; the redirect was not followed";
    EXPECT_EQ(client.get_stats().last_error, expected);
    EXPECT_TRUE(out.wait_for_prefix("Server sync error: " + expected, 1, 5s));
    EXPECT_EQ(elsewhere.request_count(), 0u);
    client.stop();
}

TEST(ServerSyncClientTest, TransportFailuresAreToldApart) {
    test::FakeHttpServer silent([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        r.silent = true;
        return r;
    });
    test::BlackholeListener blackhole;
    test::CapturedStdout out;

    struct Case {
        std::string url;
        std::string expected_last_error;  // empty: the HTTP client's reason
        std::string expected_line;
    };
    // The first two peers accept no conversation to its end and count as timeouts, the closed port
    // is a connection error, and the ws scheme is one an HTTP client cannot use.
    const std::vector<Case> cases = {
        {silent.base_url() + "/post", "Request timeout", "Server sync timeout"},
        {blackhole.base_url() + "/post", "Request timeout", "Server sync timeout"},
        {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/post", "Connection error",
         "Server sync connection error"},
        {"ws://127.0.0.1:8000", "", "Server sync error: "},
    };
    // All clients send before the first is awaited, so their time limits run side by side instead
    // of adding up.
    std::vector<std::unique_ptr<ServerSyncClient>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<ServerSyncClient>(options_for(c.url)));
        clients.back()->start();
        clients.back()->send_transcription("lost");
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        ASSERT_TRUE(eventually([&] { return clients[i]->get_stats().errors == 1; }, 15s));
        const auto last_error = clients[i]->get_stats().last_error.value_or("");
        // The wording for the ws URL belongs to the HTTP library, so the test asks only that it
        // mentions the scheme and that the printed line carries the same text as the stats.
        if (cases[i].expected_last_error.empty()) {
            EXPECT_NE(last_error.find("ws"), std::string::npos) << last_error;
            EXPECT_TRUE(out.contains_line("Server sync error: " + last_error));
        } else {
            EXPECT_EQ(last_error, cases[i].expected_last_error);
        }
        EXPECT_EQ(clients[i]->get_stats().sent, 0u);
    }
    EXPECT_EQ(out.count_lines_starting_with("Server sync timeout"), 2u);
    EXPECT_EQ(out.count_lines_starting_with("Server sync connection error"), 1u);
    // No post got an answer, so there is no status to report and no timing line.
    EXPECT_EQ(out.count_lines_starting_with("[Server Sync] HTTP request: "), 0u);
    for (auto& client : clients) client->stop();
}

TEST(ServerSyncClientTest, HealthIsStrictlyBelowOneFailureInTen) {
    test::FakeHttpServer relay([](const test::RecordedRequest& request) {
        const bool fail = Json::parse(request.body)["text"] == "fail";
        return test::ScriptedResponse{fail ? 500 : 200, "{}", "application/json"};
    });
    test::CapturedStdout out;
    ServerSyncClient client(options_for(relay.base_url()));
    EXPECT_TRUE(client.is_healthy());  // nothing posted yet
    client.start();
    for (int i = 0; i < 9; ++i) client.send_transcription("ok");
    client.send_transcription("fail");
    // The sum is awaited because posts may finish in any order; waiting for the error alone could
    // end while some of the nine successes were still pending.
    ASSERT_TRUE(eventually([&] { return client.get_stats().sent + client.get_stats().errors == 10; }));
    EXPECT_EQ(client.get_stats().errors, 1u);
    EXPECT_FALSE(client.is_healthy());  // 1/10 is not below 0.1
    client.send_transcription("ok");
    ASSERT_TRUE(eventually([&] { return client.get_stats().sent == 10; }));
    EXPECT_TRUE(client.is_healthy());  // 1/11
    client.stop();
}

TEST(ServerSyncClientTest, StopLeavesPostsInFlightToFinishAndDropsTheQueue) {
    Gate gate;
    test::FakeHttpServer relay([&](const test::RecordedRequest&) {
        gate.wait();
        return test::ScriptedResponse{};
    });
    // Declared after the server and so destroyed before it. If an ASSERT returns early, the gate
    // still opens before the server is torn down, and its handlers are not left waiting.
    struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.open(); }
    } open_on_exit{gate};
    test::CapturedStdout out;
    // The workers belong to their lender (the controller), who outlives the client.
    auto workers = std::make_shared<WorkerPool>(ServerSyncClient::kWorkers);
    auto client = std::make_unique<ServerSyncClient>(options_for(relay.base_url()), workers);
    client->start();
    // All three must be held at the gate together, which needs at least three workers in the pool.
    for (int i = 0; i < 3; ++i) client->send_transcription("in flight " + std::to_string(i));
    ASSERT_TRUE(relay.wait_for_requests(3, 10s));

    client->stop();  // returns while all three answers are held back
    EXPECT_TRUE(out.contains_line("Server sync stopped"));
    EXPECT_EQ(client->get_stats().sent, 0u);
    // A stopped client still accepts a caption into its queue but does not post it: queue_size
    // becomes 1, and the server's total stays at 3 to the end.
    client->send_transcription("after stop");
    EXPECT_EQ(client->get_stats().queue_size, 1u);
    client.reset();  // the posts outlive their client

    gate.open();
    // The client is gone by now, so these three lines show that a post in flight finishes without
    // it.
    EXPECT_TRUE(out.wait_for_prefix("[Server Sync] HTTP request: ", 3, 10s));
    EXPECT_EQ(relay.request_count(), 3u);
    workers->shutdown();
    workers->join();
}

// A client with workers of its own joins them when it goes: a post still waiting for its
// answer is abandoned at once and reports nothing.
TEST(ServerSyncClientTest, AClientWithItsOwnWorkersJoinsThemWhenItGoes) {
    test::FakeHttpServer relay([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        r.silent = true;
        return r;
    });
    test::CapturedStdout out;
    auto client = std::make_unique<ServerSyncClient>(options_for(relay.base_url()));
    client->start();
    client->send_transcription("waiting");
    ASSERT_TRUE(relay.wait_for_requests(1, 10s));
    // Timing starts only once the request has arrived, so it measures destruction with a post
    // under way. The 1 s bound lies below the post's 2 s limit, so sitting out that limit would
    // fail.
    const auto begin = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // Left running, the post would end on its 2 s time limit with a line of its own.
    EXPECT_FALSE(out.wait_for_prefix("Server sync timeout", 1, 3s));
}

TEST(ServerSyncClientTest, StopOfAClientNeverStartedOnlyPrintsItsLine) {
    test::CapturedStdout out;
    ServerSyncClient client(options_for("http://127.0.0.1:1/"));
    client.stop();
    // Comparing the whole output also rules out a start line or an error line.
    EXPECT_EQ(out.lines(), std::vector<std::string>{"Server sync stopped"});
}

}  // namespace
}  // namespace qm
