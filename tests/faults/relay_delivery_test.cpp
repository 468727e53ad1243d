// Captions reach the relay server from the running executable while it transcribes, and
// settings updates restart or stop the relay client without touching transcription.
#include "fault_harness.h"

#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;

// The JSON type here is ordered, so the names come back in the order the members stand in the
// parsed body. Comparing the result with a list therefore checks the order as well as the presence
// of each member.
std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

// The relay post whose text is `text`, or null.
Json post_with_text(const FakeHttpServer& relay, const std::string& text) {
    // Requests are searched from the start of the recorded list and the first match wins, so each
    // caption needs a text of its own to be found reliably.
    for (const auto& request : relay.requests()) {
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is not an object and is skipped.
        auto body = Json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("text", "") == text) return body;
    }
    // Becomes a JSON null, which relay_gets tests for with is_null().
    return nullptr;
}

// "HH:MM:SS"
bool is_clock_stamp(const std::string& text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    // Only digits are checked, not ranges: "99:99:99" would pass, while "9:05:00" already fails on
    // its length.
    for (std::size_t i : {0, 1, 3, 4, 6, 7})
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Rereads the recorded requests on every attempt, because the post arrives some time after the
// recogniser's message.
bool relay_gets(const FakeHttpServer& relay, const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return eventually([&] { return !post_with_text(relay, text).is_null(); }, timeout);
}

std::size_t lines_containing(Backend& backend, const std::string& text) {
    std::size_t count = 0;
    // The comparison adds 0 or 1, so a line counts once even if it holds the text twice.
    for (const auto& line : backend.process().lines()) count += line.find(text) != std::string::npos;
    return count;
}

TEST(RelayDeliveryTest, CaptionsReachTheRelayAndUpdatesRestartOrStopIt) {
    FakeRecognizer fake;
    FakeHttpServer relay;
    auto backend = start_backend(byok_settings(
        fake, "user:\n  name: Ann\n"
              "display:\n  font_source: Web-Safe\n  websafe_font: Georgia\n"
              "  user_color: \"#112233\"\n  text_color: \"#FFFFFF\"\n  background_color: \"#000000B3\"\n"
              "server_sync:\n  enabled: true\n  url: \"" +
                  relay.base_url() + "/api/captions\"\n  room: r1\n  passphrase: sesame\n"));
    start_streaming(*backend, fake, 0);
    // The captions must not be sent before this line appears, or they could be recognised before
    // there is a relay client to post them.
    ASSERT_TRUE(backend->process().wait_for_line_containing("Server sync started: room=r1"));
    EXPECT_TRUE(backend->process().wait_for_line_containing("Using web-safe font: Georgia"));

    fake.send_text(deepgram_results("hello there", false));
    send_finals(*backend, fake, "final", 1, 1);
    ASSERT_TRUE(relay_gets(relay, "hello there"));
    ASSERT_TRUE(relay_gets(relay, "final 1"));

    // The two posts are looked up by text, so the checks do not depend on which of them arrived
    // first.
    const auto preview = post_with_text(relay, "hello there");
    const auto final_post = post_with_text(relay, "final 1");
    // The expected members in posting order; an extra, missing or moved one fails the comparison.
    const std::vector<std::string> members{"room",       "passphrase", "user_name",        "text",
                                           "timestamp",  "is_preview", "user_color",       "text_color",
                                           "background_color", "font_family", "font_type"};
    EXPECT_EQ(member_names(final_post), members) << final_post.dump();
    EXPECT_EQ(final_post["room"], "r1");
    EXPECT_EQ(final_post["passphrase"], "sesame");
    EXPECT_EQ(final_post["user_name"], "Ann");
    EXPECT_EQ(final_post["is_preview"], false);
    EXPECT_EQ(preview["is_preview"], true);
    EXPECT_TRUE(is_clock_stamp(final_post["timestamp"].get<std::string>())) << final_post["timestamp"];
    EXPECT_EQ(final_post["user_color"], "#112233");
    EXPECT_EQ(final_post["text_color"], "#FFFFFF");
    EXPECT_EQ(final_post["background_color"], "#000000B3");
    EXPECT_EQ(final_post["font_family"], "Georgia");
    EXPECT_EQ(final_post["font_type"], "websafe");
    for (const auto& request : relay.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/captions");
        EXPECT_NE(request.headers.at("content-type").find("application/json"), std::string::npos);
    }
    // The passphrase is a credential: it travels in the bodies only.
    for (const auto& line : backend->process().lines()) EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
    EXPECT_EQ(backend->process().stderr_text().find("sesame"), std::string::npos);

    // Any update restarts the running client, which reads the relay settings afresh.
    const Json update{{"settings", {{"server_sync", {{"room", "r2"}}}}}};
    ASSERT_EQ(backend->put("/api/config", update.dump()).status, 200);
    // Waiting for the new client before the next caption matters: sent earlier, "second 1" could
    // still go out to room r1.
    ASSERT_TRUE(backend->process().wait_for_line_containing("Server sync started: room=r2"));
    // Exactly one stop so far, the one that belongs to the restart.
    EXPECT_EQ(lines_containing(*backend, "Server sync stopped"), 1u);
    // The last argument is the transcript's total, not the number sent: one new final after "final
    // 1" makes 2.
    send_finals(*backend, fake, "second", 1, 2);
    ASSERT_TRUE(relay_gets(relay, "second 1"));
    EXPECT_EQ(post_with_text(relay, "second 1")["room"], "r2");

    // Disabled: the client stops, is not rebuilt, and transcription goes on.
    const Json disable{{"settings", {{"server_sync", {{"enabled", false}}}}}};
    ASSERT_EQ(backend->put("/api/config", disable.dump()).status, 200);
    // The count reaches 2 with the restart's stop and this one. Only then is the number of posts
    // recorded, so that a post made before the stop is not taken for a late one.
    ASSERT_TRUE(eventually([&] { return lines_containing(*backend, "Server sync stopped") == 2; }));
    const auto posts_before = relay.request_count();
    send_finals(*backend, fake, "third", 1, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a post would have arrived by now
    EXPECT_EQ(relay.request_count(), posts_before);
    EXPECT_TRUE(post_with_text(relay, "third 1").is_null());
    // One start for r1 and one for r2; a third would mean that the disabled client had been
    // rebuilt.
    EXPECT_EQ(lines_containing(*backend, "Server sync started"), 2u);
    // All three finals are kept, whether the relay client was running, restarted or stopped when
    // they came.
    EXPECT_EQ(transcript(*backend), (std::vector<std::string>{"final 1", "second 1", "third 1"}));

    EXPECT_EQ(backend->post("/api/stop").status, 200);
    expect_clean_end_and_restart(*backend);
}

}  // namespace
}  // namespace qm::test
