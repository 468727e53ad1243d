#include "backend/control_channel.h"

#include "api_fixture.h"
#include "support/display_feed_client.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::WsTestClient;

class ControlChannelTest : public test::ApiFixture {
protected:
    void connect(WsTestClient& client, const test::HeaderPairs& headers = {}) {
        const auto before = api->control_connection_count();
        ASSERT_TRUE(client.connect(port, "/ws/control", headers));
        ASSERT_TRUE(eventually([&] { return api->control_connection_count() == before + 1; }));
    }
};

TEST_F(ControlChannelTest, GreetingFirstThenEveryMessageInOrderToEveryClient) {
    WsTestClient first, second;
    connect(first);
    connect(second);
    const std::string greeting = R"({"type":"state_changed","state":"initializing","message":"Connected"})";
    EXPECT_EQ(first.receive(), greeting);
    EXPECT_EQ(second.receive(), greeting);

    const int printed_before = printed_states;
    controller->is_transcribing = true;  // results are only taken while transcribing
    controller->_set_state(AppState::READY, "Engine ready");
    controller->_on_final_transcription(TranscriptionResult::make("hello", true, "Ann", at(12, 0, 5)));
    controller->_on_realtime_transcription(TranscriptionResult::make("hel", false, "Ann", at(12, 0, 5)));
    controller->_on_remote_error("Service unavailable");
    controller->_on_credits_low(120);

    const std::vector<std::string> expected = {
        R"({"type":"state_changed","state":"ready","message":"Engine ready"})",
        R"({"type":"transcription","text":"hello","user_name":"Ann","timestamp":"12:00:05","is_preview":false})",
        R"({"type":"preview","text":"hel","user_name":"Ann","timestamp":"12:00:05","is_preview":true})",
        R"({"type":"error","message":"Service unavailable"})",
        R"({"type":"credits_low","seconds_remaining":120})",
    };
    for (auto* client : {&first, &second})
        for (const auto& message : expected) EXPECT_EQ(client->receive(), message);
    controller->is_transcribing = false;
    // The launcher's printer still sees the state change.
    EXPECT_EQ(printed_states, printed_before + 1);
}

TEST_F(ControlChannelTest, BinaryFrameRemovesClientTextIsIgnored) {
    WsTestClient chatty, binary;
    connect(chatty);
    connect(binary);
    ASSERT_TRUE(chatty.receive());
    ASSERT_TRUE(binary.receive());

    chatty.send_text("hello?");
    binary.send_binary(std::string("\x01\x02", 2));
    EXPECT_TRUE(binary.wait_closed());
    ASSERT_TRUE(eventually([&] { return api->control_connection_count() == 1; }));

    controller->_on_remote_error("after");
    // The text frame got no answer: the next message is the broadcast.
    EXPECT_EQ(chatty.receive(), R"({"type":"error","message":"after"})");

    chatty.close();
    EXPECT_TRUE(eventually([&] { return api->control_connection_count() == 0; }));
    // A broadcast with nobody connected is dropped, not kept for the next client: a
    // newcomer gets its greeting, then only what is broadcast after it came.
    controller->_on_remote_error("nobody");
    WsTestClient newcomer;
    connect(newcomer);
    EXPECT_EQ(newcomer.receive(), R"({"type":"state_changed","state":"initializing","message":"Connected"})");
    controller->_on_remote_error("later");
    EXPECT_EQ(newcomer.receive(), R"({"type":"error","message":"later"})");
}

// Large messages: a client that stops reading is dropped once its queue holds about a
// mebibyte, long before the frame bound, while a reading client gets every message.
TEST_F(ControlChannelTest, LargeMessagesDropAStalledClientByQueuedBytes) {
    test::FeedClient stalled(port, "/ws/control", 4096);  // never reads
    ASSERT_TRUE(eventually([&] { return api->control_connection_count() == 1; }));
    WsTestClient reading;
    connect(reading);
    ASSERT_TRUE(reading.receive());  // the greeting

    // At most a quarter of the frame bound, yet far more bytes than the byte bound and the
    // sockets' buffers together.
    constexpr int kMaxMessages = 1000;
    const std::string big(32 * 1024, 'x');
    std::atomic<int> received{0};
    std::atomic<bool> in_order{true}, ended{false};
    // Reads until the closing "end" message; a wait without a frame ends it early.
    std::thread reader([&] {
        while (const auto frame = reading.receive(20s)) {
            if (frame->find("\"end\"") != std::string::npos) {
                ended = true;
                return;
            }
            if (frame->find("xx" + std::to_string(received.load()) + "\"") == std::string::npos) in_order = false;
            ++received;
        }
    });
    controller->is_transcribing = true;  // previews are only taken while transcribing
    int sent = 0, after_drop = 0;
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < kMaxMessages && after_drop < 32 && std::chrono::steady_clock::now() < deadline) {
        controller->_on_realtime_transcription(
            TranscriptionResult::make(big + std::to_string(sent++), false, "Ann", at(12, 0, 5)));
        // The reading client stays well inside the byte bound.
        while (sent - received > 8 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (dropped) ++after_drop;
        else if (sent % 8 == 0) dropped = api->control_connection_count() == 1;
    }
    EXPECT_TRUE(dropped) << "the stalled client was kept through " << sent << " messages";
    controller->_on_realtime_transcription(TranscriptionResult::make("end", false, "Ann", at(12, 0, 5)));
    reader.join();
    controller->is_transcribing = false;
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, sent) << "the reading client missed messages";
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(stalled.wait_closed(20s));
}

TEST_F(ControlChannelTest, ForeignOriginIsRefusedFrontEndOriginsAreNot) {
    WsTestClient foreign;
    EXPECT_FALSE(foreign.connect(port, "/ws/control", {{"Origin", "http://evil.example"}}));
    EXPECT_EQ(foreign.refused_status(), 403u);

    WsTestClient front_end, native;
    connect(front_end, {{"Origin", "tauri://localhost"}});
    connect(native);
    EXPECT_TRUE(front_end.receive());
    EXPECT_TRUE(native.receive());
}

// What the channel sends to one registered connection, recorded instead of written.
class RecordingConnection : public net::WebSocketConnection {
public:
    void send(std::shared_ptr<const std::string> text, SendDone done) override {
        frames.push_back(*text);
        if (done) done(true);
    }
    using net::WebSocketConnection::send;
    void close() override {}
    bool is_open() const override { return true; }
    const net::Request& request() const override { return request_; }
    boost::asio::any_io_executor executor() const override { return {}; }
    std::uint64_t id() const override { return 1; }

    std::vector<std::string> frames;

private:
    net::Request request_;
};

// A channel wired into a controller, with one recorded connection, and a loop that the test
// runs by hand (the API loop's stand-in).
class ControlChannelUnitTest : public ::testing::Test {
protected:
    void register_connection() { channel->websocket_route(net::CorsPolicy{}).on_open(connection); }
    void TearDown() override { controller.shutdown(); }

    static constexpr const char* kGreeting =
        R"({"type":"state_changed","state":"initializing","message":"Connected"})";

    test::TempHome home;
    AppController controller{std::make_shared<Config>()};
    std::shared_ptr<ControlChannel> channel = std::make_shared<ControlChannel>(controller);
    std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
    boost::asio::io_context loop;
};

TEST_F(ControlChannelUnitTest, FailingPreviousStateFunctionStillBroadcasts) {
    int printer_calls = 0;
    controller.on_state_changed.set([&](const std::string&, const std::string&) {
        ++printer_calls;
        throw std::runtime_error("stdout closed");
    });
    channel->_wire_controller_callbacks();
    channel->set_event_loop(loop.get_executor());
    register_connection();

    EXPECT_NO_THROW(controller._set_state(AppState::ERROR, "boom"));
    loop.run();
    EXPECT_EQ(printer_calls, 1);
    EXPECT_EQ(connection->frames,
              (std::vector<std::string>{kGreeting, R"({"type":"state_changed","state":"error","message":"boom"})"}));
}

TEST_F(ControlChannelUnitTest, BroadcastBeforeStartIsDropped) {
    channel->_wire_controller_callbacks();
    register_connection();  // a client is listed, so only the missing loop stops the message
    controller._on_credits_low(5);
    loop.run();
    EXPECT_EQ(connection->frames, (std::vector<std::string>{kGreeting}));

    // Once the loop is recorded the same broadcast goes out, through the loop.
    channel->set_event_loop(loop.get_executor());
    loop.restart();
    controller._on_credits_low(6);
    EXPECT_EQ(connection->frames.size(), 1u) << "sent on the caller's thread, not the loop";
    loop.run();
    EXPECT_EQ(connection->frames,
              (std::vector<std::string>{kGreeting, R"({"type":"credits_low","seconds_remaining":6})"}));
}

}  // namespace
}  // namespace qm
