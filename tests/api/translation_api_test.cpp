// Translation through the control API: the settings check, the status members, the stop on
// a refused key and its end at a settings change, and the caption export of a language.
#include "api/api_fixture.h"
#include "support/captured_stdout.h"
#include "support/fake_http_server.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::RecordedRequest;
using test::ScriptedResponse;

// Runs the control API with translation pointed at a local HTTP server that plays the translator.
// Tests set translation up through PUT /api/config, hand finals straight to the controller, and
// read the outcome from the status, the exports, the error callback or the control channel.
// Translation runs apart from the calls that feed it, so results are either polled for with
// eventually() or read after stop_transcription(), which waits for them.
class TranslationApi : public test::ApiFixture {
protected:
    test::HttpAnswer put_settings(const Json& settings) {
        return send("PUT", "/api/config", Json{{"settings", settings}}.dump());
    }
    // An ASSERT in a helper returns from the helper only: if the update were refused, the calling
    // test would record the failure and carry on.
    void use_deepl(const std::string& key = "k") {
        ASSERT_EQ(put_settings({{"translation", {{"provider", "deepl"}, {"api_key", key}, {"url", deepl.base_url()},
                                                 {"targets", {"es"}}}}})
                      .status,
                  200u);
    }
    // Takes seconds and stores milliseconds: 1.0 and 2.5 become 1000 and 2500, the times the
    // exported cues show.
    static TranscriptionResult final_at(const std::string& text, double start_s, double end_s) {
        auto result = TranscriptionResult::make(text, true, "Ann");
        result.audio = AudioSpan{1, static_cast<std::int64_t>(start_s * 1000), static_cast<std::int64_t>(end_s * 1000), true};
        return result;
    }

    // Guards errors, which the error callback appends to and the test compares.
    std::mutex mutex;
    std::vector<std::string> errors;
    // Answers one translation per text, in the order of the request, each with "ES " in front, so
    // an exported caption shows which original it came from. A test that needs other answers
    // replaces the handler with set_handler().
    test::FakeHttpServer deepl{[](const RecordedRequest& request) {
        const Json body = Json::parse(request.body);
        Json translations = Json::array();
        for (const auto& text : body.at("text")) translations.push_back({{"text", "ES " + text.get<std::string>()}});
        ScriptedResponse response;
        response.body = Json{{"translations", translations}}.dump();
        return response;
    }};
};

TEST_F(TranslationApi, ARefusedValueRefusesTheWholeUpdate) {
    const auto before = test::read_all(config->config_path());
    // display.max_lines is valid by itself and travels with four targets, one more than allowed,
    // so it would be saved if the sections were applied one by one.
    const auto answer = put_settings({{"display", {{"max_lines", 7}}},
                                      {"translation", {{"provider", "deepl"}, {"targets", {"es", "fr", "de", "it"}}}}});
    EXPECT_EQ(answer.status, 422u);
    EXPECT_EQ(answer.json(), (Json{{"detail", "translation.targets holds 4 languages: at most 3 are translated"}}));
    EXPECT_EQ(test::read_all(config->config_path()), before);
    // The null default covers a configuration that has no such key: the test asks only that the 7
    // did not get in, whatever stood there before.
    EXPECT_TRUE(config->get("display.max_lines", nullptr) != 7);
    EXPECT_TRUE(config->get("translation", nullptr).is_null());
    // A rule between two settings: the provider is valid, but it needs an address that neither
    // this update nor the configuration gives.
    EXPECT_EQ(put_settings({{"translation.provider", "libretranslate"}}).json()["detail"],
              "translation.url is required with LibreTranslate: the address of the server to use");
}

// The translation members come after the others, only the on-device figures after them.
TEST_F(TranslationApi, StatusEndsWithTheTranslationMembers) {
    // ordered_json keeps the members in the order they were sent, which is what makes checking the
    // position possible.
    auto status = get("/api/status").json();
    std::vector<std::string> names;
    for (const auto& item : status.items()) names.push_back(item.key());
    // Without four members, names.end() - 4 would point before the start of the vector.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"translation", "translation_characters", "translation_untranslated",
                                        "local_recogniser"}));
    EXPECT_EQ(status["translation"], "off");
    use_deepl();
    // "ok" comes from the settings alone: no transcription has started and nothing has been sent
    // to the translator.
    EXPECT_EQ(get("/api/status").json()["translation"], "ok");
}

TEST_F(TranslationApi, ARefusedKeyStopsUntilATranslationSettingChanges) {
    controller->on_error.set([this](const std::string& m) {
        std::lock_guard lock(mutex);
        errors.push_back(m);
    });
    // The answer depends on the key in the request, so the same handler serves both halves of the
    // test: "bad" is refused with DeepL's status for a used-up quota, and other keys get a
    // translation.
    deepl.set_handler([](const RecordedRequest& request) {
        ScriptedResponse response;
        if (request.headers.at("authorization") == "DeepL-Auth-Key bad") {
            response.status = 456;
            response.body = R"({"message":"Quota for this billing period has been exceeded"})";
            return response;
        }
        response.body = R"({"translations":[{"text":"hola"}]})";
        return response;
    });
    use_deepl("bad");
    // An engine that reports itself ready lets transcription start without a model; the finals
    // come from the test.
    controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
    ASSERT_TRUE(controller->start_transcription().success);
    controller->_on_final_transcription(final_at("hello", 0, 1));
    controller->_on_final_transcription(final_at("again", 1, 2));
    // Finals are translated in the background, so the count is polled.
    ASSERT_TRUE(eventually([&] { return get("/api/status").json()["translation_untranslated"] == 2; }));
    EXPECT_EQ(get("/api/status").json()["translation"], "stopped");
    // Two finals stay untranslated after a single request: the refusal is neither retried nor
    // followed by a request for the other text.
    EXPECT_EQ(deepl.request_count(), 1u);
    {
        std::lock_guard lock(mutex);
        // Exactly one error is reported, not one per final, and it quotes the message from the
        // translator's answer.
        EXPECT_EQ(errors, std::vector<std::string>{
                              "Translation stopped: DeepL answered: Quota for this billing period has been exceeded"});
    }
    // Another value of the same settings is a new start; the same values are not.
    ASSERT_EQ(put_settings({{"translation", {{"api_key", "bad"}}}}).status, 200u);
    EXPECT_EQ(get("/api/status").json()["translation"], "stopped");
    ASSERT_EQ(put_settings({{"translation", {{"api_key", "good"}}}}).status, 200u);
    // The state is back to "ok" as soon as the settings are applied, before any request has tried
    // the new key.
    EXPECT_EQ(get("/api/status").json()["translation"], "ok");
    controller->_on_final_transcription(final_at("hello", 2, 3));
    // The server's count runs on through the test: the refused request and this one make 2.
    EXPECT_TRUE(eventually([&] { return deepl.request_count() == 2; }));
    ASSERT_TRUE(controller->stop_transcription().success);
}

TEST_F(TranslationApi, ExportsAndSavesALanguageAtItsOriginalsCueTimes) {
    use_deepl();
    controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
    ASSERT_TRUE(controller->start_transcription().success);
    controller->_on_final_transcription(final_at("one", 1.0, 2.5));
    controller->_on_final_transcription(final_at("two & three", 3.0, 4.0));
    // The stop waits for the translations: the language's captions are complete after it.
    ASSERT_TRUE(controller->stop_transcription().success);

    // The language is matched without regard to case: ES finds the target es, and the file name
    // carries the lower-case form.
    const auto spanish = get("/api/transcriptions/export?format=srt&lang=ES");
    EXPECT_EQ(spanish.status, 200u);
    EXPECT_EQ(spanish.body, "1\n00:00:01,000 --> 00:00:02,500\nES one\n\n2\n00:00:03,000 --> 00:00:04,000\nES two & three\n\n");
    EXPECT_NE(spanish.header("Content-Disposition").value_or("").find(".es.srt\""), std::string::npos);
    const auto original = get("/api/transcriptions/export?format=srt");
    EXPECT_EQ(original.body, "1\n00:00:01,000 --> 00:00:02,500\none\n\n2\n00:00:03,000 --> 00:00:04,000\ntwo & three\n\n");

    // fr is a well-formed code that is simply not a target, so the detail names the setting to
    // look at. "french" is no language code and is refused with a 422.
    EXPECT_EQ(get("/api/transcriptions/export?format=srt&lang=fr").json()["detail"],
              "No translation into 'fr': it is not among translation.targets");
    EXPECT_EQ(get("/api/transcriptions/export?format=srt&lang=french").status, 422u);

    const auto file = home.path() / "es.vtt";
    // With format and lang given, the file holds the captions of that language, not the text
    // member.
    const auto saved = send("POST", "/api/save-file",
                            Json{{"path", file.string()}, {"text", ""}, {"format", "vtt"}, {"lang", "es"}}.dump());
    EXPECT_EQ(saved.status, 200u);
    // WebVTT differs from the SRT above in its header, the point before the milliseconds and the
    // escaped ampersand; the cue times are the same.
    EXPECT_EQ(test::read_all(file), "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nES one\n\n00:00:03.000 --> 00:00:04.000\nES two &amp; three\n\n");
    // The characters of the originals are counted, not those of the translations: "one" has 3 and
    // "two & three" has 11 with its spaces, the ampersand counting as one.
    const auto characters = get("/api/status").json()["translation_characters"];
    EXPECT_EQ(characters, 3 + 11);
}

// A translator whose error text quotes the key: the Warning: line and the control channel's
// error carry a mask in its place, for the key as written and as an address carries it.
TEST_F(TranslationApi, AKeyQuotedByTheTranslatorIsMaskedOnStdoutAndTheControlChannel) {
    // The slash and the colon are there because an address carries them as %2F and %3A, which
    // makes the encoded key a different string that a search for the plain one would miss.
    const std::string key = "sk-Secret/Key:fx";
    const std::string encoded = "sk-Secret%2FKey%3Afx";
    // What the fake server answers to each request of a case. Three cases quote the key in the
    // body; the last has it only in the Location header of a redirect, in its encoded form.
    struct Case {
        const char* provider;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // A failure other than a stop is reported once five requests in a row have failed.
    const Case cases[] = {
        {"deepl", 403, R"({"message":"Wrong key ')" + key + R"('"})", {}},
        {"google", 400, R"({"error":{"code":400,"message":"API key not valid: )" + key + R"("}})", {}},
        {"libretranslate", 400, R"({"error":"Invalid API key )" + key + R"("})", {}},
        {"deepl", 302, "", {{"Location", "https://elsewhere.example/v2/translate?auth_key=" + encoded}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
        deepl.set_handler([&](const RecordedRequest&) {
            ScriptedResponse response;
            response.status = c.status;
            response.body = c.body;
            response.headers = c.headers;
            return response;
        });
        // Read back before any assertion: a failure's report goes to standard output too.
        std::optional<test::CapturedStdout> out(std::in_place);
        // A new key each time, so that every case starts translation afresh.
        ASSERT_EQ(put_settings({{"translation", {{"provider", c.provider}, {"api_key", key + c.provider},
                                                 {"url", deepl.base_url()}, {"targets", {"es"}}}}})
                      .status,
                  200u);
        // Puts in place the very key the answers quote. The update before it used a different one,
        // so this too is a change and translation starts anew with it.
        ASSERT_EQ(put_settings({{"translation", {{"api_key", key}}}}).status, 200u);
        // Connected before transcription starts, so that the error message cannot be sent before
        // anyone listens.
        test::WsTestClient control;
        ASSERT_TRUE(control.connect(port, "/ws/control"));
        controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
        ASSERT_TRUE(controller->start_transcription().success);
        std::atomic<bool> answered{false};
        // Keeps finals coming, one about every half second, so that enough requests fail for the
        // report. It ends after 30 finals, some 15 seconds, and looks at the flag every 50 ms so
        // that it stops soon after the error arrives.
        std::thread speaker([&] {
            for (double at = 0; !answered && at < 30; at += 1) {
                controller->_on_final_transcription(final_at("hello", at, at + 0.5));
                for (int i = 0; i < 10 && !answered; ++i) std::this_thread::sleep_for(50ms);
            }
        });
        std::optional<std::string> error;
        // Other messages, such as state changes, are passed over. If nothing arrives for 20
        // seconds, receive() returns empty, the loop ends and error stays unset.
        while (auto message = control.receive(20s)) {
            if (Json::parse(*message)["type"] == "error") {
                error = *message;
                break;
            }
        }
        // The flag comes before the join, which would otherwise wait for the remaining finals. The
        // join comes before the assertions: a failed ASSERT returns from the test, and destroying
        // a thread still joinable ends the process.
        answered = true;
        speaker.join();
        // The printed line and the control message need not come at the same moment, so the line
        // gets up to five seconds more.
        const bool warned = out->wait_for_prefix("Warning: Translation", 1, 5s);
        const std::string printed = out->text();
        // Ends the capture, so that the reports of the assertions below reach the real standard
        // output.
        out.reset();
        ASSERT_TRUE(controller->stop_transcription().success);
        ASSERT_TRUE(error) << "no error message after " << deepl.request_count() << " requests: " << printed;
        EXPECT_NE(error->find("********"), std::string::npos) << *error;
        // "Secret" is in both the plain and the encoded key, so this one search covers both forms.
        EXPECT_EQ(error->find("Secret"), std::string::npos) << *error;
        EXPECT_TRUE(warned) << printed;
        EXPECT_EQ(printed.find("Secret"), std::string::npos) << printed;
    }
}

}  // namespace
}  // namespace qm
