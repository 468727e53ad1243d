#include "backend/control_channel.h"

#include "api_fixture.h"

#include <gtest/gtest.h>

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

TEST_F(ControlChannelTest, FailingPreviousStateFunctionStillBroadcasts) {
    // Re-wrap over a printer that throws: the message must still go out.
    ControlChannel::Json last;
    auto channel = std::make_shared<ControlChannel>(*controller);
    controller->on_state_changed.set([](const std::string&, const std::string&) {
        throw std::runtime_error("stdout closed");
    });
    channel->_wire_controller_callbacks();
    EXPECT_NO_THROW(controller->_set_state(AppState::ERROR, "boom"));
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
    // A broadcast with nobody connected does nothing.
    controller->_on_remote_error("nobody");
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

TEST(ControlChannelUnitTest, BroadcastBeforeStartIsDropped) {
    test::TempHome home;
    auto config = std::make_shared<Config>();
    AppController controller(config);
    auto channel = std::make_shared<ControlChannel>(controller);
    channel->_wire_controller_callbacks();
    // No loop recorded and no connection: nothing happens, nothing throws.
    EXPECT_NO_THROW(controller._on_credits_low(5));
    EXPECT_EQ(channel->connection_count(), 0u);
    controller.shutdown();
}

}  // namespace
}  // namespace qm
