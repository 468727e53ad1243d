#include "net/ws_client.h"

#include "support/fake_recognizer.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Status = net::WsReceiveResult::Status;

// Runs a client against the fake on the test's thread until `until` holds or 5 s pass.
struct ClientRun {
    boost::asio::io_context ioc;
    std::shared_ptr<net::WsClient> client;
    std::string connect_error = "not yet";
    std::vector<net::WsReceiveResult> received;

    explicit ClientRun(net::WsClientOptions options) : client(net::WsClient::create(ioc, std::move(options))) {}

    void connect(const std::string& url) {
        client->async_connect(url, [this](const std::string& e) { connect_error = e; });
        run_until([&] { return connect_error != "not yet"; });
    }
    void receive_all(std::chrono::milliseconds wait) {
        client->async_receive(wait, [this, wait](net::WsReceiveResult r) {
            const bool more = r.status != Status::error;
            received.push_back(std::move(r));
            if (more) receive_all(wait);
        });
    }
    template <class F>
    bool run_until(F until, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until() && std::chrono::steady_clock::now() < deadline) {
            if (ioc.stopped()) ioc.restart();  // ran out of work earlier
            ioc.run_for(10ms);
        }
        return until();
    }
    std::size_t count(Status status) const {
        std::size_t n = 0;
        for (const auto& r : received) n += r.status == status;
        return n;
    }
};

TEST(WsClient, TimedReceivesLoseNoMessageAndFramesKeepTheirKind) {
    FakeRecognizer fake;
    ClientRun run({});
    run.connect(fake.base_url() + "/path?x=1");
    ASSERT_EQ(run.connect_error, "");
    EXPECT_EQ(fake.record().request_line, "GET /path?x=1 HTTP/1.1");
    run.receive_all(5ms);  // short waits that time out while nothing arrives
    run.run_until([] { return false; }, 50ms);
    ASSERT_GT(run.count(Status::timeout), 0u);
    for (int i = 0; i < 20; ++i) fake.send_text("m" + std::to_string(i));
    fake.send_binary(std::string("\0\1", 2));
    ASSERT_TRUE(run.run_until([&] { return run.count(Status::message) == 21; }));
    std::vector<std::string> texts;
    for (const auto& r : run.received) {
        if (r.status == Status::message && !r.message.binary) texts.push_back(r.message.data);
    }
    ASSERT_EQ(texts.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[i], "m" + std::to_string(i));
    const auto last_message = std::find_if(run.received.rbegin(), run.received.rend(),
                                           [](const auto& r) { return r.status == Status::message; });
    EXPECT_TRUE(last_message->message.binary);

    bool sent = false;
    run.client->async_send(std::string(2048, 'a'), true, [&](const std::string& e) { sent = e.empty(); });
    run.client->async_send("text", false, [](const std::string&) {});
    ASSERT_TRUE(run.run_until([&] { return sent; }));
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.binary_frames.size() == 1 && r.text_frames.size() == 1; }));
    run.client->close();
    ASSERT_TRUE(run.run_until([&] { return run.count(Status::error) == 1; }));
    ASSERT_TRUE(fake.wait_for([](const FakeRecord& r) { return r.closed; }));
    EXPECT_EQ(fake.record().close_code, 1000);
}

// Either rule keeps a quiet peer that answers pings, and drops one that answers nothing.
TEST(WsClient, PingsKeepAQuietPeerAndAnUnansweredPeerIsDropped) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pong_timeout, idle_timeout;
        const char* error;
    } cases[] = {
        {"nothing received for a while", 0ms, 200ms, "nothing received for 200 ms"},
        {"a pong owed too long", 100ms, 0ms, "keepalive ping timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecognizer fake;  // sends nothing of its own; its WebSocket layer answers pings
        net::WsClientOptions options;
        options.ping_interval = 50ms;
        options.pong_timeout = c.pong_timeout;
        options.idle_timeout = c.idle_timeout;
        options.headers = {{"X-Extra", "yes"}};
        ClientRun run(options);
        run.connect(fake.base_url());
        ASSERT_EQ(run.connect_error, "");
        EXPECT_EQ(fake.record().headers.at("x-extra"), "yes");
        run.receive_all(1s);
        run.run_until([] { return false; }, 600ms);  // several answered pings, no message
        EXPECT_TRUE(run.client->is_open());
        EXPECT_EQ(run.count(Status::error), 0u);

        // The fake stops reading after its next frame: pings from then on go unanswered.
        fake.stall();
        ASSERT_TRUE(fake.wait_for([](const FakeRecord&) { return true; }));
        run.client->async_send("last", false, [](const std::string&) {});
        ASSERT_TRUE(run.run_until([&] { return run.count(Status::error) == 1; }, 3s));
        EXPECT_EQ(run.received.back().error, c.error);
        EXPECT_FALSE(run.received.back().close_code);
        std::string send_error;
        run.client->async_send("x", false, [&](const std::string& e) { send_error = e; });
        ASSERT_TRUE(run.run_until([&] { return !send_error.empty(); }));
    }
}

// The peer's close code tells a normal end from a failure; a reset has none.
TEST(WsClient, TheEndOfAConnectionCarriesThePeersCloseCode) {
    struct Case {
        const char* name;
        std::function<void(FakeRecognizer&)> end;
        std::optional<int> code;
    } cases[] = {
        {"normal close", [](FakeRecognizer& f) { f.close_connection({}, 1000); }, 1000},
        {"server error close", [](FakeRecognizer& f) { f.close_connection({}, 1011); }, 1011},
        {"reset", [](FakeRecognizer& f) { f.drop_connection(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecognizer fake;
        ClientRun run({});
        run.connect(fake.base_url());
        ASSERT_EQ(run.connect_error, "");
        run.receive_all(1s);
        // The fake takes the connection as its own once its side of the upgrade is done; a
        // frame it has read shows that it has.
        run.client->async_send("hello", false, [](const std::string&) {});
        ASSERT_TRUE(run.run_until([&] { return !fake.record().text_frames.empty(); }));
        c.end(fake);
        ASSERT_TRUE(run.run_until([&] { return run.count(Status::error) == 1; }));
        EXPECT_EQ(run.received.back().close_code, c.code) << run.received.back().error;
        // A receive after the end tells the same.
        std::optional<net::WsReceiveResult> again;
        run.client->async_receive(1s, [&](net::WsReceiveResult r) { again = std::move(r); });
        ASSERT_TRUE(run.run_until([&] { return again.has_value(); }));
        EXPECT_EQ(again->close_code, c.code);
    }
}

TEST(WsClient, OpeningFailuresAreDescribed) {
    FakeRecognizer fake;
    for (const std::string& url : {std::string("http://127.0.0.1:1/"), std::string("ws://127.0.0.1:1/")}) {
        ClientRun run({});
        run.connect(url);
        EXPECT_NE(run.connect_error, "") << url;
        EXPECT_NE(run.connect_error, "not yet") << url;
    }
}

}  // namespace
}  // namespace qm::test
