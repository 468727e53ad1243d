/*
 * Drives the display server over real sockets: captions go in through RunningDisplay, and feed
 * clients check which frames come out, in what order and after which replay. Finals are kept for
 * clients that connect later, while previews reach only the clients connected at that moment. The
 * tests therefore wait for the connection count before they send, or a caption could arrive as
 * replay, or not at all, instead of live. The HTTP tests ask the same kind of server for its page
 * and fonts and check the refusals by host and origin. The last test starts a server on an
 * occupied port.
 */
#include "display/transcription_web_server.h"

#include "display/web_server_thread.h"
#include "support/display_feed_client.h"
#include "support/display_server_fixture.h"
#include "support/net_test_client.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FeedClient;
using test::RunningDisplay;

// Replaces the running server's settings with a changed copy, as the settings update does.
template <class Change>
void change_settings(TranscriptionWebServer& server, Change change) {
    // The whole object is written back, so a change made elsewhere between this read and the write
    // would be lost. The tests here call it from the test thread only, one change at a time.
    DisplaySettings settings = server.display_settings();
    change(settings);
    server.set_display_settings(std::move(settings));
}

// Frame order is kept, so comparing the result checks order as well as content. A frame without a
// "text" member throws and fails the test.
std::vector<std::string> texts_of(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(Json::parse(f).at("text"));
    return out;
}

// Both ends are included: numbered(11, 30) gives twenty strings, and a start above the end gives
// an empty list.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

// This works only because Json is the ordered variant, which keeps members as they stand in the
// text. The plain json type sorts its keys and would hide a wrong order.
std::vector<std::string> member_names(const std::string& frame) {
    const Json message = Json::parse(frame);
    std::vector<std::string> names;
    for (const auto& item : message.items()) names.push_back(item.key());
    return names;
}

TEST(DisplayFeed, NewClientGetsTheLastTwentyThenLiveCaptions) {
    RunningDisplay display;
    FeedClient first(display.port());
    // Without this wait the first captions could be sent before the client is registered, and it
    // would then get at most twenty of the thirty from the history.
    ASSERT_TRUE(display.wait_connections(1));
    EXPECT_TRUE(first.silent_for(200ms)) << "an empty history replays nothing";

    for (int i = 1; i <= 30; ++i) display.final_caption("line " + std::to_string(i));
    EXPECT_EQ(texts_of(first.read_n(30)), numbered(1, 30));

    FeedClient late(display.port());
    EXPECT_EQ(texts_of(late.read_n(20)), numbered(11, 30));
    display.final_caption("line 31");
    EXPECT_EQ(texts_of(late.read_n(1)), numbered(31, 31));
    EXPECT_EQ(texts_of(first.read_n(1)), numbered(31, 31));
}

TEST(DisplayFeed, HistoryKeepsTheLastHundredFinalsAndNoPreviews) {
    RunningDisplay display;
    for (int i = 1; i <= 101; ++i) {
        display.final_caption("line " + std::to_string(i));
        display.preview_caption("pending " + std::to_string(i));
    }
    std::vector<std::string> history;
    // The list belongs to the server's loop, so the payloads are copied into strings there. The
    // lambda fills a local by reference, so on_loop has to finish it before the next line reads
    // the result.
    display.on_loop([&] {
        for (const auto& frame : display.server().transcriptions()) history.emplace_back(frame->payload());
    });
    EXPECT_EQ(texts_of(history), numbered(2, 101));

    FeedClient client(display.port());
    EXPECT_EQ(texts_of(client.read_n(20)), numbered(82, 101)) << "no preview in the replay";
    EXPECT_TRUE(client.silent_for(200ms));
}

TEST(DisplayFeed, MessagesCarryMembersInOrderAndTimestampsOnlyWhileOn) {
    RunningDisplay display;
    FeedClient client(display.port());
    ASSERT_TRUE(display.wait_connections(1));

    display.preview_caption("pre", "Ann");
    // An empty user name still gives a "user_name" member, and the markup in the text must come
    // through unescaped.
    display.final_caption("<b>fin</b>", "");
    auto frames = client.read_n(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(member_names(frames[0]), (std::vector<std::string>{"text", "user_name", "is_preview", "timestamp"}));
    EXPECT_EQ(member_names(frames[1]), (std::vector<std::string>{"text", "user_name", "timestamp"}));
    EXPECT_EQ(Json::parse(frames[1])["text"], "<b>fin</b>");
    // Only the shape is checked, as the time itself varies: eight characters with a colon at index
    // 2, as in 12:34:56.
    const std::string stamp = Json::parse(frames[1])["timestamp"];
    EXPECT_EQ(stamp.size(), 8u);
    EXPECT_EQ(stamp[2], ':');

    change_settings(display.server(), [](DisplaySettings& s) { s.show_timestamps = false; });  // from another thread, as the settings update
    display.preview_caption("pre 2");
    display.final_caption("no stamp");
    frames = client.read_n(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(member_names(frames[0]), (std::vector<std::string>{"text", "user_name", "is_preview"}));
    EXPECT_EQ(member_names(frames[1]), (std::vector<std::string>{"text", "user_name"}));

    change_settings(display.server(), [](DisplaySettings& s) { s.show_timestamps = true; });
    FeedClient replay(display.port());
    // The previews were not stored, so the replay is exactly the two finals. The first keeps its
    // stamp and the second stays without one although the setting is on again: a change of
    // settings does not rebuild stored frames.
    frames = replay.read_n(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(Json::parse(frames[0]).contains("timestamp")) << "stored as first sent";
    EXPECT_FALSE(Json::parse(frames[1]).contains("timestamp")) << "stored as first sent";
}

TEST(DisplayFeed, PingIsIgnoredAndClosedClientsLeaveTheList) {
    RunningDisplay display;
    // Held by pointer so that the test can choose the moment this client goes away.
    auto gone = std::make_unique<FeedClient>(display.port());
    FeedClient staying(display.port());
    ASSERT_TRUE(display.wait_connections(2));

    staying.send_text("ping");
    EXPECT_TRUE(staying.silent_for(200ms)) << "no answer to ping";
    gone.reset();
    // The caption waits until the closed client is off the list, so the broadcast runs with only
    // the remaining one.
    ASSERT_TRUE(display.wait_connections(1));
    display.final_caption("after");
    EXPECT_EQ(texts_of(staying.read_n(1)), (std::vector<std::string>{"after"}));

    FeedClient binary(display.port());
    ASSERT_TRUE(display.wait_connections(2));
    binary.send_binary("x");
    EXPECT_TRUE(binary.wait_closed(5s)) << "a frame that is not text ends the connection";
    EXPECT_TRUE(display.wait_connections(1));
}

TEST(DisplayFeed, SlowClientIsDroppedWhileOthersKeepReceiving) {
    RunningDisplay display;
    FeedClient slow(display.port(), "/ws", 4096);  // never reads
    FeedClient fast(display.port());
    ASSERT_TRUE(display.wait_connections(2));

    // All captions together come to 8000 * 8 KiB, about 62 MiB. Socket buffers cannot hide that
    // much for a client that never reads, so its queue must overflow.
    const std::string big(8 * 1024, 'x');
    constexpr int kCaptions = 8000;
    // Written by the reader thread and read by the sending loop, which paces itself by it.
    std::atomic<int> received = 0;
    std::thread reader([&] {
        while (received < kCaptions && fast.read(20s)) ++received;
    });
    // Paced like live captions: the fast client keeps up (never more than 400 KiB behind,
    // inside the byte bound), the slow one falls behind.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The deadline stands in both loops, so a stalled fast client ends in a failed count below and
    // not in a hang.
    for (int i = 0; i < kCaptions && std::chrono::steady_clock::now() < deadline; ++i) {
        display.preview_caption(big);
        // Holds the sender while the fast client is behind: with 100 received, i = 150 goes on,
        // but i = 151 waits for one more frame.
        while (i - received > 50 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // The count is final only once the thread has ended. A lost caption cannot block this for
    // good, as a read that gets nothing for 20 seconds ends the reader.
    reader.join();
    EXPECT_EQ(received, kCaptions) << "the fast client got every caption";
    EXPECT_TRUE(display.wait_connections(1)) << "the slow client was dropped";
}

// Large captions: a client that stops reading is dropped once its queue holds about a
// mebibyte, long before the frame bound, while a reading client gets every caption.
TEST(DisplayFeed, LargeCaptionsDropAStalledClientByQueuedBytes) {
    RunningDisplay display;
    FeedClient stalled(display.port(), "/ws", 4096);  // never reads
    FeedClient reading(display.port());
    ASSERT_TRUE(display.wait_connections(2));

    // At most a quarter of the frame bound, yet far more bytes than the byte bound and the
    // sockets' buffers together.
    constexpr int kMaxCaptions = 1000;
    // At 32 KiB each, 32 unread captions already make a mebibyte, so the drop should come early in
    // the run.
    const std::string big(32 * 1024, 'x');
    std::atomic<int> received = 0;
    std::atomic<bool> in_order{true}, ended{false};
    // Reads until the closing "end" message; a wait without a frame ends it early.
    std::thread reader([&] {
        while (const auto frame = reading.read(20s)) {
            if (frame->find("\"end\"") != std::string::npos) {
                ended = true;
                return;
            }
            // The number received so far is also the number expected next, as captions count from
            // 0. The "xx" before it and the quote after it make the match exact: 2 matches neither
            // 12 nor 20.
            if (frame->find("xx" + std::to_string(received.load()) + "\"") == std::string::npos) in_order = false;
            ++received;
        }
    });
    // Counts the captions sent after the drop was seen. Another 32 are sent, so the reading client
    // is also tested once the stalled one is gone.
    int sent = 0, after_drop = 0;
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < kMaxCaptions && after_drop < 32 && std::chrono::steady_clock::now() < deadline) {
        display.preview_caption(big + std::to_string(sent++));
        // The reading client stays well inside the byte bound.
        while (sent - received > 8 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // The count is looked up only at every eighth caption, and the caption that reveals the
        // drop is not counted. If it is seen at sent = 48, the loop ends at sent = 80.
        if (dropped) ++after_drop;
        else if (sent % 8 == 0) dropped = display.connection_count() == 1;
    }
    EXPECT_TRUE(dropped) << "the stalled client was kept through " << sent << " captions";
    // Sent even when no drop was seen, so the reader ends at once and does not sit out its 20
    // seconds. It is counted in neither sent nor received.
    display.preview_caption("end");
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, sent) << "the reading client missed captions";
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(stalled.wait_closed(20s));
}

TEST(DisplayServer, ServesThePageAndFonts) {
    const auto fonts = std::filesystem::temp_directory_path() /
                       ("qm-display-fonts-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(fonts);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // server starts. The upper-case extension checks that fonts are found without regard to case.
    std::ofstream(fonts / "Title.TTF", std::ios::binary) << "font-bytes";
    std::ofstream(fonts / "notes.txt") << "text";
    DisplaySettings settings;
    settings.fonts_dir = fonts;
    RunningDisplay display(settings);

    auto page = test::http_request(display.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("url('/fonts/Title.TTF') format('truetype')"), std::string::npos);

    auto font = test::http_request(display.port(), "GET", "/fonts/Title.TTF");
    EXPECT_EQ(font.status, 200);
    EXPECT_EQ(font.headers["content-type"], "font/ttf");
    EXPECT_EQ(font.body, "font-bytes");
    // The encoded targets decode to "..", to a slash and to a backslash inside the name, so the
    // check must hold after decoding too.
    for (const char* target : {"/fonts/notes.txt", "/fonts/missing.ttf", "/fonts/..", "/fonts/%2e%2e",
                               "/fonts/..%2Fsecret.ttf", "/fonts/a%5Cb.ttf"}) {
        auto refused = test::http_request(display.port(), "GET", target);
        EXPECT_EQ(refused.status, 404) << target;
        // A target may get its 404 from somewhere other than the font route, so the type is
        // checked only for the route's own body. The request after the loop makes sure that at
        // least notes.txt reaches that route.
        if (refused.status == 404 && refused.body == "Font not found") {
            EXPECT_EQ(refused.headers["content-type"], "text/html; charset=utf-8") << target;
        }
    }
    EXPECT_EQ(test::http_request(display.port(), "GET", "/fonts/notes.txt").body, "Font not found");

    // G is not a hex digit, so building the page fails. That must cost this one request a 500 and
    // leave the server running. The good colour below then shows as FF = 255, 88 = 136, 00 = 0.
    change_settings(display.server(), [](DisplaySettings& s) { s.background_color = "#GGGGGG"; });
    EXPECT_EQ(test::http_request(display.port(), "GET", "/").status, 500);
    change_settings(display.server(), [](DisplaySettings& s) { s.background_color = "#FF8800"; });
    page = test::http_request(display.port(), "GET", "/");
    EXPECT_EQ(page.status, 200) << "the server goes on serving";
    EXPECT_NE(page.body.find("background: rgb(255, 136, 0);"), std::string::npos);
    std::filesystem::remove_all(fonts);
}

// A rebound DNS name must not make a web page same-origin with the display, and no other
// page may read the captions through the feed; the browser source's own page keeps working.
TEST(DisplayServer, RefusesForeignHostsAndForeignFeedOrigins) {
    RunningDisplay display;
    const int port = display.port();
    const std::string p = std::to_string(port);
    // The last name begins with "localhost" and carries the right port, so a comparison by prefix
    // would wrongly let it in.
    for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example:" + p, "localhost.evil.example:" + p}) {
        const auto page = test::http_request(port, "GET", "/", "", {{"Host", host}});
        EXPECT_EQ(page.status, 400) << host;
        EXPECT_EQ(page.body, R"({"detail":"Invalid host header"})") << host;
        EXPECT_EQ(test::http_request(port, "GET", "/fonts/a.ttf", "", {{"Host", host}}).status, 400) << host;
        test::WsTestClient feed;
        EXPECT_FALSE(feed.connect(static_cast<unsigned short>(port), "/ws", {{"Host", host}})) << host;
        EXPECT_EQ(feed.refused_status(), 400u) << host;
    }
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p}) {
        EXPECT_EQ(test::http_request(port, "GET", "/", "", {{"Host", host}}).status, 200) << host;
    }

    // Gives the history one final, so that an accepted client has a frame to receive straight
    // away.
    display.final_caption("private words");
    struct Upgrade {
        std::string origin;  // "" sends none
        bool accepted;
    };
    // The origin must match in full: the right address with port + 1 fails, and so does localhost
    // with the right port, although that name is accepted as a Host above.
    const Upgrade upgrades[] = {
        {"https://evil.example", false},
        {"http://127.0.0.1:" + std::to_string(port + 1), false},
        {"http://localhost:" + p, false},
        {"null", false},
        {"", true},
        {"http://127.0.0.1:" + p, true},
        {"tauri://localhost", true},
    };
    for (const auto& upgrade : upgrades) {
        test::WsTestClient client;
        test::HeaderPairs headers;
        // An empty entry leaves the header out altogether, unlike "null", which is sent as that
        // very text.
        if (!upgrade.origin.empty()) headers.emplace_back("Origin", upgrade.origin);
        const bool accepted = client.connect(static_cast<unsigned short>(port), "/ws", headers);
        EXPECT_EQ(accepted, upgrade.accepted) << upgrade.origin;
        if (accepted) {
            EXPECT_NE(client.receive().value_or("").find("private words"), std::string::npos)
                << upgrade.origin;
        } else {
            EXPECT_EQ(client.refused_status(), 403u) << upgrade.origin;
            EXPECT_EQ(display.connection_count(), 0u) << upgrade.origin;
        }
        // Each round has to end with no connections, or the zero count expected after a refusal in
        // a later round would mean nothing.
        client.close();
        EXPECT_TRUE(display.wait_connections(0)) << upgrade.origin;
    }
}

TEST(DisplayServer, TakenPortFailsStartAtOnce) {
    const int port = test::free_port_block(1);
    test::PortBlocker busy(port);
    auto server = std::make_shared<TranscriptionWebServer>("127.0.0.1", port);
    WebServerThread thread(server);
    thread.start();
    EXPECT_FALSE(thread.wait_listening(5s));
    ASSERT_TRUE(thread.error().has_value());
    std::string text = *thread.error();
    // Lower-cased so that the system's capital letters do not matter. The cast is needed because
    // tolower is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(text.find("address already in use"), std::string::npos) << *thread.error();
}

}  // namespace
}  // namespace qm
