// The feeds and pages of translation languages beside the original ones.
#include "display/display_page.h"
#include "display/transcription_web_server.h"

#include "display/web_server_thread.h"
#include "support/display_feed_client.h"
#include "support/display_server_fixture.h"
#include "support/net_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FeedClient;
using test::RunningDisplay;

// Posts the broadcast to the display's thread and returns without waiting, so a caller sees the
// result only by reading a feed. The lambda holds its own server pointer and copies of the
// strings, because it can run after this function's arguments are gone.
void translation(RunningDisplay& display, const std::string& lang, const std::string& text, bool preview = false) {
    auto server = display.shared_server();
    display.thread().post([server, lang, text, preview] {
        server->broadcast_translation(lang, text, "Ann", preview);
    });
}

std::string text_of(const std::optional<std::string>& frame) {
    return frame ? Json::parse(*frame).at("text").get<std::string>() : "<none>";
}

TEST(LanguageFeed, EachLanguageHasItsOwnFeedAndHistoryApartFromTheOriginals) {
    RunningDisplay display;
    FeedClient original(display.port(), "/ws");
    FeedClient spanish(display.port(), "/ws?lang=es");
    FeedClient brazilian(display.port(), "/ws?lang=PT-br");  // matched without regard to case
    // All three feeds must be connected before anything is sent: previews are not kept in the
    // history, so a Spanish page joining late would miss the one below.
    ASSERT_TRUE(display.wait_connections(3));

    display.final_caption("hello");
    translation(display, "es", "hola");
    translation(display, "pt-BR", "olá");
    translation(display, "es", "hola mundo...", true);
    EXPECT_EQ(text_of(original.read()), "hello");
    EXPECT_EQ(text_of(spanish.read()), "hola");
    EXPECT_EQ(text_of(brazilian.read()), "olá");
    const auto preview = spanish.read();
    ASSERT_TRUE(preview);
    EXPECT_EQ(Json::parse(*preview).at("is_preview"), true);
    // The Spanish preview was posted last and has been read by now, so a frame leaking into
    // another feed would already be on its way and short waits are enough.
    EXPECT_TRUE(original.silent_for(200ms));
    EXPECT_TRUE(brazilian.silent_for(50ms));

    // A page opened later gets its own language's history only, previews not kept.
    for (int i = 1; i <= 105; ++i) translation(display, "es", "línea " + std::to_string(i));
    FeedClient late(display.port(), "/ws?lang=es");
    EXPECT_EQ(text_of(late.read()), "línea 86");
    std::size_t kept = 0;
    std::size_t original_kept = 0;
    // The histories are read on the loop that changes them. The lambda writes to locals by
    // reference, so the checks below rely on it having finished when this call returns.
    display.on_loop([&] {
        kept = display.server().translations("ES").size();
        original_kept = display.server().transcriptions().size();
    });
    // "hola" and the 105 lines make 106 finals; the history stops at 100. The preview is not
    // counted.
    EXPECT_EQ(kept, 100u);
    EXPECT_EQ(original_kept, 1u);
}

TEST(LanguageFeed, APageForALanguageReadsItsFeedAndSetsEachLinesDirection) {
    RunningDisplay display;
    const auto original = test::http_request(static_cast<unsigned short>(display.port()), "GET", "/");
    const auto spanish = test::http_request(static_cast<unsigned short>(display.port()), "GET", "/?lang=ES");
    EXPECT_EQ(original.status, 200u);
    EXPECT_EQ(original.body, display_page::get_html(display.server().display_settings()));
    // Searches for the bare letters, so any text containing "dir" in the original page, even
    // inside a longer word, fails this.
    EXPECT_EQ(original.body.find("dir"), std::string::npos);
    EXPECT_EQ(spanish.status, 200u);
    EXPECT_NE(spanish.body.find("<html lang=\"es\">"), std::string::npos);
    // The request said "ES"; the page carries the lower-case tag in its feed address.
    EXPECT_NE(spanish.body.find("window.location.host + '/ws?lang=es';"), std::string::npos);
    EXPECT_NE(spanish.body.find("element.dir = 'auto';"), std::string::npos);
    // The name and the time stamp are isolated from the line's direction.
    const std::string isolation = "            if (className !== 'text') {\n"
                                  "                const isolated = document.createElement('bdi');\n"
                                  "                isolated.textContent = text;\n"
                                  "                span.appendChild(isolated);\n"
                                  "                element.appendChild(span);\n"
                                  "                return;\n"
                                  "            }\n";
    EXPECT_NE(spanish.body.find(isolation), std::string::npos);
    // Apart from those four places the page is the original's.
    EXPECT_EQ(spanish.body.size(), original.body.size() + std::string(" lang=\"es\"").size() +
                                       std::string("?lang=es").size() +
                                       std::string("            element.dir = 'auto';\n").size() +
                                       isolation.size());

    // An empty value is refused too, unlike a missing parameter, which gives the original page.
    // "%0A" is an encoded line feed after an otherwise valid tag.
    for (const char* bad : {"/?lang=spanish", "/?lang=", "/?lang=es%0A"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(test::http_request(static_cast<unsigned short>(display.port()), "GET", bad).status, 400u);
    }
    // The feed refuses a malformed tag during the handshake, which the client reports by throwing
    // from its constructor.
    EXPECT_THROW(FeedClient(display.port(), "/ws?lang=e-s"), std::runtime_error);
}

}  // namespace
}  // namespace qm
