// The vocabulary on its way to the recogniser: in the address of each connection, on the
// open connection when it changes, and without it once the recogniser gave up on it.
#include "recognition/deepgram_endpoint.h"
#include "recognition/recognition_message_handler.h"

#include "vocabulary_backend.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const std::string kQuery =
    "/v1/listen?model=nova-3&language=en-US&interim_results=true&punctuate=true&smart_format=true"
    "&encoding=linear16&sample_rate=16000&channels=1";

TEST(RecogniserAddress, TermsByModelEveryValuePercentEncoded) {
    const RecognitionVocabulary vocabulary{{"Quillmere", "R&D", "a #1 fan", "Zoë", "k:v"}, false};
    struct Case {
        std::string model;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"nova-3", "&keyterm=Quillmere&keyterm=R%26D&keyterm=a%20%231%20fan&keyterm=Zo%C3%AB&keyterm=k%3Av"},
        {"nova-3-medical", "&keyterm=Quillmere&keyterm=R%26D&keyterm=a%20%231%20fan&keyterm=Zo%C3%AB&keyterm=k%3Av"},
        // keywords reads TERM:BOOST: a colon inside a term becomes a space.
        {"nova-2", "&keywords=Quillmere&keywords=R%26D&keywords=a%20%231%20fan&keywords=Zo%C3%AB&keywords=k%20v"},
        {"enhanced", "&keywords=Quillmere&keywords=R%26D&keywords=a%20%231%20fan&keywords=Zo%C3%AB&keywords=k%20v"},
        {"whisper-large", ""},
    };
    for (const auto& c : cases) {
        const auto url = byok_ws_url("wss://api.example", c.model, "en-US", vocabulary);
        const std::string fixed = "wss://api.example/v1/listen?model=" + c.model +
                                  "&language=en-US&interim_results=true&punctuate=true&smart_format=true"
                                  "&encoding=linear16&sample_rate=16000&channels=1";
        EXPECT_EQ(url, fixed + c.query) << c.model;
    }
    EXPECT_EQ(byok_ws_url("wss://api.example", "nova-3", "en-US", {{}, true}),
              "wss://api.example" + kQuery + "&profanity_filter=true");
    // Model and language are encoded too: a value holding & or a space cannot change the request.
    EXPECT_EQ(byok_ws_url("wss://h", "nova 2&tier=x", "en US#frag"),
              "wss://h/v1/listen?model=nova%202%26tier%3Dx&language=en%20US%23frag&interim_results=true"
              "&punctuate=true&smart_format=true&encoding=linear16&sample_rate=16000&channels=1");
    EXPECT_EQ(percent_encode("a+b/c~d_e.f-g é"), "a%2Bb%2Fc~d_e.f-g%20%C3%A9");
    EXPECT_EQ(configure_keyterms_message({"Zoë", "R&D"}), R"({"type":"Configure","keyterms":["Zoë","R&D"]})");
    EXPECT_EQ(configure_keyterms_message({}), R"({"type":"Configure","keyterms":[]})");
}

TEST(RecogniserErrorMessage, TheServiceNamesItsFaultInOneOfThreeMembers) {
    const RecognitionMessageHandler handler(false, {}, [] { return std::string("Ann"); });
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {Json{{"type", "Error"}, {"description", "d"}, {"message", "m"}, {"err_msg", "e"}}, "d"},
        {Json{{"type", "Error"}, {"message", "m"}, {"err_msg", "e"}}, "m"},
        {Json{{"type", "Error"}, {"err_msg", "e"}}, "e"},
        {Json{{"type", "Error"}}, "Unknown error"},
        {Json{{"type", "Results"}, {"channel", Json{{"alternatives", Json::array()}}}}, std::nullopt},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(handler.handle(message).service_error, text) << message.dump();
    // Any result counts as one, also an empty one: the service is transcribing.
    EXPECT_TRUE(handler.handle(cases.back().first).result);
    EXPECT_FALSE(handler.handle(cases.front().first).result);
}

std::string request_target(const FakeRecognizer& fake) {
    const auto line = fake.record().request_line;  // "GET <target> HTTP/1.1"
    return line.substr(4, line.rfind(' ') - 4);
}

std::vector<std::string> errors_on(const std::vector<Json>& messages) {
    std::vector<std::string> errors;
    for (const auto& m : messages)
        if (m["type"] == "error") errors.push_back(m["message"]);
    return errors;
}

const char* const kNova3 = "  deepgram_model: nova-3\n";

TEST(RecogniserVocabulary, ChangedTermsGoToTheOpenConnectionAndAnErrorAnswerIsReportedOnce) {
    FakeRecognizer fake;
    auto backend = start_vocabulary_backend(
        fake, std::string(kNova3) + "vocabulary:\n  filter: mask\n  terms: [Quillmere, \"R&D\", \"a #1 fan\", Zoë]\n");
    FeedClient control(backend->api_port(), "/ws/control");
    start_transcribing(*backend, fake);
    EXPECT_EQ(request_target(fake), kQuery + "&profanity_filter=true&keyterm=Quillmere&keyterm=R%26D"
                                             "&keyterm=a%20%231%20fan&keyterm=Zo%C3%AB");

    const auto update = backend->put("/api/config", R"({"settings": {"vocabulary": {"terms": ["Quillmere", "Ann Lee"]}}})");
    ASSERT_EQ(update.status, 200) << update.body;
    EXPECT_EQ(update.json()["message"], "Settings applied successfully.");
    EXPECT_EQ(update.json()["engine_reloaded"], false);
    ASSERT_TRUE(eventually([&] { return configure_messages(fake, 1).size() == 1; }, 10s));
    EXPECT_EQ(configure_messages(fake, 1)[0]["keyterms"], Json::array({"Quillmere", "Ann Lee"}));

    // The service refuses it: reported once, and the stream goes on on the same connection.
    fake.send_text(R"({"type": "Error", "description": "Keyterms not accepted"})");
    fake.send_text(R"({"type": "Error", "message": "Keyterms not accepted either"})");
    fake.send_text(deepgram_results("still here", true));
    ASSERT_TRUE(eventually([&] { return transcript_texts(*backend) == std::vector<std::string>{"still here"}; }));
    const auto errors = errors_on(drain(control));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Keyterms not accepted"), std::string::npos) << errors[0];

    // Over a limit: refused before anything is saved or sent.
    Json too_many = Json::array();
    for (int i = 0; i < 101; ++i) too_many.push_back("term " + std::to_string(i));
    const auto refused = backend->put("/api/config", Json{{"settings", {{"vocabulary", {{"terms", too_many}}}}}}.dump());
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.json(), Json({{"detail", "vocabulary.terms holds more than 100 terms"}}));
    const auto mixed = backend->put("/api/config", R"({"settings": {"display.font_size": 31, "vocabulary.filter": "on"}})");
    EXPECT_EQ(mixed.status, 422);
    EXPECT_NE(mixed.json()["detail"].get<std::string>().find("vocabulary.filter"), std::string::npos);
    auto config = backend->get("/api/config").json();  // not const: display may be absent
    EXPECT_EQ(config["vocabulary"]["terms"], Json::array({"Quillmere", "Ann Lee"}));
    EXPECT_EQ(config["vocabulary"]["filter"], "mask");
    EXPECT_NE(config["display"]["font_size"], 31);

    // Cleared: the whole (empty) list once more.
    ASSERT_EQ(backend->put("/api/config", R"({"settings": {"vocabulary.terms": []}})").status, 200);
    ASSERT_TRUE(eventually([&] { return configure_messages(fake, 1).size() == 2; }, 10s));
    EXPECT_EQ(configure_messages(fake, 1)[1]["keyterms"], Json::array());
    EXPECT_EQ(fake.connections().size(), 1u) << "a change of terms must not reconnect";
}

// A fake that takes one connection at a time: the gap of a lost one then goes first on the
// new live connection, not on a second one beside it, so the connection opened after a loss
// is the live one.
FakeRecognizerOptions one_connection_at_a_time() {
    FakeRecognizerOptions options;
    options.refuse_concurrent = true;
    return options;
}

// The live connection opened after the first `after` ones: its id, and every connection
// opened since in `opened`.
int live_connection_after(const FakeRecognizer& fake, int after, std::vector<FakeConnection>& opened) {
    const bool settled = fake.wait_for_connections([&](const std::vector<FakeConnection>& c) {
        return static_cast<int>(c.size()) > after && c.back().open && c.back().audio_samples > 0;
    }, 20s);
    EXPECT_TRUE(settled) << "no live connection after " << after;
    const auto all = fake.connections();
    opened.assign(all.begin() + std::min<std::size_t>(after, all.size()), all.end());
    return all.empty() ? 0 : all.back().id;
}

TEST(RecogniserVocabulary, AListTheRecogniserGivesUpOnIsDroppedUntilItChanges) {
    FakeRecognizer fake(one_connection_at_a_time());
    auto backend = start_vocabulary_backend(fake, std::string(kNova3) + "vocabulary:\n  terms: [Quillmere]\n");
    FeedClient control(backend->api_port(), "/ws/control");
    start_transcribing(*backend, fake);
    EXPECT_EQ(request_target(fake), kQuery + "&keyterm=Quillmere");

    // Closed with 1011 before any result: the same recording goes on without the terms.
    std::vector<FakeConnection> opened;
    fake.close_connection(1, 1011);
    int live = live_connection_after(fake, 1, opened);
    for (const auto& c : opened) EXPECT_EQ(c.target, kQuery) << c.id;
    // A connection without terms that closes so is an ordinary loss.
    const int before = static_cast<int>(fake.connections().size());
    fake.close_connection(live, 1011);
    live = live_connection_after(fake, before, opened);
    for (const auto& c : opened) EXPECT_EQ(c.target, kQuery) << c.id;
    fake.send_text(deepgram_results("on we go", true), live);
    ASSERT_TRUE(eventually([&] {
        const auto texts = transcript_texts(*backend);
        return std::find(texts.begin(), texts.end(), "on we go") != texts.end();
    })) << "sent on connection " << live << " of " << fake.connections().size() << "\n"
        << backend->process().stderr_text();
    const auto errors = errors_on(drain(control));
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "The vocabulary list is too long for the recogniser: transcribing without it until "
                         "the list changes."),
              1)
        << Json(errors).dump();

    // A new list goes to the open connection, and to the next ones.
    ASSERT_EQ(backend->put("/api/config", R"({"settings": {"vocabulary": {"terms": ["Quillmere", "Zoë"]}}})").status, 200);
    ASSERT_TRUE(eventually([&] { return configure_messages(fake, live).size() == 1; }, 10s));
    EXPECT_EQ(configure_messages(fake, live)[0]["keyterms"], Json::array({"Quillmere", "Zoë"}));
    const int last = static_cast<int>(fake.connections().size());
    fake.drop_connection(live);
    live_connection_after(fake, last, opened);
    for (const auto& c : opened) EXPECT_EQ(c.target, kQuery + "&keyterm=Quillmere&keyterm=Zo%C3%AB") << c.id;
}

TEST(RecogniserVocabulary, OtherModelsTakeTheNewListAtTheNextConnection) {
    FakeRecognizer fake(one_connection_at_a_time());
    auto backend = start_vocabulary_backend(fake, "vocabulary:\n  terms: [\"hi:there\"]\n");
    start_transcribing(*backend, fake);
    EXPECT_NE(request_target(fake).find("model=nova-2&"), std::string::npos);
    EXPECT_NE(request_target(fake).find("&keywords=hi%20there"), std::string::npos);
    ASSERT_EQ(backend->put("/api/config",
                           R"({"settings": {"vocabulary": {"terms": ["Quillmere"], "filter": "remove"}}})").status,
              200);
    std::this_thread::sleep_for(500ms);  // a Configure would have gone out by now
    EXPECT_TRUE(configure_messages(fake, 1).empty());
    fake.drop_connection(1);
    std::vector<FakeConnection> opened;
    live_connection_after(fake, 1, opened);
    for (const auto& c : opened) {
        EXPECT_NE(c.target.find("&profanity_filter=true&keywords=Quillmere"), std::string::npos) << c.target;
        EXPECT_EQ(c.target.find("hi%20there"), std::string::npos) << c.target;
    }
}

// The managed proxy's handshake is fixed: no terms and no profanity flag reach it, while the
// replacements and the filter still apply on our side.
TEST(RecogniserVocabulary, ManagedModeSendsNoTermsButTheRulesApply) {
    FakeRecognizerOptions options;
    options.handshake = FakeHandshake::ready;
    FakeRecognizer fake(options);
    auto backend = start_ready_backend(
        "remote:\n  mode: managed\n  auth_token: token-1\n  deepgram_model: nova-3\n  server_url: \"" +
        fake.base_url() + "\"\nvocabulary:\n  terms: [Quillmere]\n  filter: remove\n  blocked: [blasted]\n"
        "  replacements: [{find: quill mirror, replace: Quillmere}]\n");
    start_transcribing(*backend, fake);
    EXPECT_EQ(request_target(fake), "/ws/transcribe");
    ASSERT_TRUE(backend->put("/api/config", R"({"settings": {"vocabulary": {"terms": ["Zoë"]}}})").status == 200);
    fake.send_text(proxy_transcript("that blasted quill mirror", true));
    ASSERT_TRUE(eventually([&] { return transcript_texts(*backend) == std::vector<std::string>{"that Quillmere"}; }))
        << Json(transcript_texts(*backend)).dump();
    const auto frames = fake.connections().at(0).text_frames;
    ASSERT_FALSE(frames.empty());
    auto auth = Json::parse(frames[0]);
    EXPECT_EQ(auth["type"], "auth");
    EXPECT_EQ(auth["config"].size(), 6u) << auth.dump();
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.find("Quillmere"), std::string::npos) << frame;
        EXPECT_EQ(frame.find("Configure"), std::string::npos) << frame;
    }
}

}  // namespace
}  // namespace qm::test
