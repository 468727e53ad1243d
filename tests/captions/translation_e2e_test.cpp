// The executable transcribing into the fake recogniser with translation into Spanish through
// a loopback fake of DeepL's API: the originals stay byte for byte as they are without
// translation, the translations reach their own feed, control messages and files, and a
// translator that never answers holds nothing up.
#include "caption_readers.h"
#include "support/serving_backend.h"
#include "support/display_feed_client.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fake_recognizer.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::size_t kFinals = 6;

// Clock stamps differ from run to run; everything else must not.
std::string without_stamps(const std::string& frame) {
    static const std::regex stamp(R"("timestamp":"\d\d:\d\d:\d\d")");
    return std::regex_replace(frame, stamp, R"("timestamp":"-")");
}

// The fake DeepL: "audio 0-124" becomes "audio 0-124 en español".
ScriptedResponse deepl_answer(const RecordedRequest& request) {
    Json translations = Json::array();
    const Json body = Json::parse(request.body);
    for (const auto& text : body.at("text"))
        translations.push_back({{"detected_source_language", "EN"}, {"text", text.get<std::string>() + " en español"}});
    ScriptedResponse response;
    response.body = Json{{"translations", translations}}.dump();
    return response;
}

struct Recorded {
    std::vector<std::string> control;       // every control message, stamps removed
    std::vector<std::string> feed;          // the original feed's frames
    std::vector<std::string> spanish_feed;  // /ws?lang=es
    std::string page;
    std::string srt, es_srt;                // the live files
    std::vector<ReadCue> srt_cues, es_cues;
    Json status;
    std::string es_export;
};

// One recording of kFinals finals; `translator` null: translation off.
Recorded record(FakeHttpServer* translator) {
    FakeRecognizerOptions options;
    options.transcribe = true;
    FakeRecognizer fake(options);
    TempDir out;
    Backend::Options backend_options;
    backend_options.settings_yaml = recording_settings(fake.base_url(), out.path());
    if (translator) {
        backend_options.settings_yaml += "translation:\n  provider: deepl\n  api_key: \"secret:fx\"\n  url: \"" +
                                         translator->base_url() + "\"\n  targets:\n    - es\n";
    }
    auto backend = start_serving_backend(backend_options);
    Recorded run;
    FeedClient control(backend->api_port(), "/ws/control");
    FeedClient feed(backend->obs_port(), "/ws");
    FeedClient spanish(backend->obs_port(), "/ws?lang=ES");
    EXPECT_TRUE(control.read());  // the greeting
    EXPECT_EQ(backend->post("/api/start").status, 200);
    // Previews and finals, up to the kFinals-th final.
    std::size_t finals = 0;
    while (finals < kFinals) {
        const auto frame = feed.read(30s);
        if (!frame) break;
        run.feed.push_back(without_stamps(*frame));
        if (frame->find("is_preview") == std::string::npos) ++finals;
    }
    EXPECT_EQ(finals, kFinals);
    EXPECT_EQ(backend->post("/api/stop").status, 200);
    while (auto frame = control.read(1500ms)) run.control.push_back(without_stamps(*frame));
    if (translator) run.spanish_feed = spanish.read_n(kFinals, 5s);
    run.page = backend->get("/obs/").body;
    run.status = backend->get("/api/status").json();
    run.es_export = backend->get("/api/transcriptions/export?format=srt&lang=es").body;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".es.srt")) {
            run.es_srt = read_all(entry.path());
            run.es_cues = ffmpeg_cues(entry.path()).value_or(std::vector<ReadCue>{});
        } else if (name.ends_with(".srt")) {
            run.srt = read_all(entry.path());
            run.srt_cues = ffmpeg_cues(entry.path()).value_or(std::vector<ReadCue>{});
        }
    }
    return run;
}

// The control messages of one type, in order.
std::vector<Json> of_type(const std::vector<std::string>& control, const std::string& type) {
    std::vector<Json> out;
    for (const auto& frame : control) {
        const auto json = Json::parse(frame);
        if (json["type"] == type) out.push_back(json);
    }
    return out;
}

std::vector<std::string> originals_of(const std::vector<std::string>& control) {
    std::vector<std::string> out;
    for (const auto& frame : control)
        if (frame.find(R"("type":"translation)") == std::string::npos) out.push_back(frame);
    return out;
}

TEST(TranslationEndToEnd, OriginalsUnchangedAndTranslationsInTheirOwnFeedMessagesAndFiles) {
    const Recorded plain = record(nullptr);
    FakeHttpServer deepl(deepl_answer);
    const Recorded translated = record(&deepl);

    // The originals: the same frames on the feed, the same control messages (the first
    // kFinals finals: the runs may stop after different counts), the same page and cues.
    EXPECT_EQ(translated.feed, plain.feed);
    const auto plain_control = originals_of(plain.control);
    const auto translated_control = originals_of(translated.control);
    ASSERT_GE(plain_control.size(), kFinals + 2);
    ASSERT_GE(translated_control.size(), kFinals + 2);
    for (std::size_t i = 0; i < kFinals + 2; ++i) EXPECT_EQ(translated_control[i], plain_control[i]);
    EXPECT_EQ(translated.page, plain.page);
    ASSERT_GE(plain.srt_cues.size(), kFinals);
    ASSERT_GE(translated.srt_cues.size(), kFinals);
    const auto cue_block = [](const std::string& srt, std::size_t count) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) at = srt.find("\n\n", at) + 2;
        return srt.substr(0, at);
    };
    EXPECT_EQ(cue_block(translated.srt, kFinals), cue_block(plain.srt, kFinals));

    // The translations: one control message per final, in the finals' order.
    const auto finals = of_type(translated.control, "transcription");
    const auto translations = of_type(translated.control, "translation");
    ASSERT_EQ(translations.size(), finals.size());
    for (std::size_t i = 0; i < finals.size(); ++i) {
        const std::string original = finals[i]["text"];
        EXPECT_EQ(translations[i].dump(), Json({{"type", "translation"}, {"lang", "es"},
                                                {"text", original + " en español"}, {"source_text", original},
                                                {"is_final", true}, {"timestamp", "-"}})
                                              .dump());
    }
    // Their own feed, in the original feed's form (previews are not translated unless asked).
    std::vector<std::string> feed_finals;
    for (const auto& frame : translated.feed)
        if (frame.find("is_preview") == std::string::npos) feed_finals.push_back(frame);
    ASSERT_EQ(translated.spanish_feed.size(), kFinals);
    for (std::size_t i = 0; i < kFinals; ++i) {
        auto expected = Json::parse(feed_finals[i]);
        expected["text"] = expected["text"].get<std::string>() + " en español";
        EXPECT_EQ(without_stamps(translated.spanish_feed[i]), expected.dump());
    }
    // The .es.srt, read by ffmpeg: each translated cue in its original's place.
    ASSERT_EQ(translated.es_cues.size(), translated.srt_cues.size());
    for (std::size_t i = 0; i < translated.es_cues.size(); ++i) {
        EXPECT_EQ(translated.es_cues[i].start_ms, translated.srt_cues[i].start_ms);
        EXPECT_EQ(translated.es_cues[i].end_ms, translated.srt_cues[i].end_ms);
        EXPECT_EQ(translated.es_cues[i].text, translated.srt_cues[i].text + " en español");
    }
    EXPECT_EQ(translated.es_export, translated.es_srt);

    // Every request carried the key in its header only, and the totals count what was sent.
    std::size_t characters = 0;
    for (const auto& final_message : finals) characters += final_message["text"].get<std::string>().size();
    for (const auto& request : deepl.requests()) {
        EXPECT_EQ(request.target, "/v2/translate");
        EXPECT_EQ(request.headers.at("authorization"), "DeepL-Auth-Key secret:fx");
    }
    EXPECT_EQ(translated.status["translation"], "ok");
    EXPECT_EQ(translated.status["translation_characters"], characters);
    EXPECT_EQ(translated.status["translation_untranslated"], 0);
    EXPECT_EQ(plain.status["translation"], "off");
}

TEST(TranslationEndToEnd, AHungTranslatorHoldsNoOriginalUpAndItsFinalsComeOutUntranslated) {
    FakeHttpServer hung([](const RecordedRequest&) {
        ScriptedResponse never;
        never.silent = true;
        return never;
    });
    const Recorded run = record(&hung);
    ASSERT_GE(run.feed.size(), kFinals);  // every original arrived, at the recogniser's pace
    const auto finals = of_type(run.control, "transcription");
    const auto translations = of_type(run.control, "translation");
    ASSERT_GE(finals.size(), kFinals);
    ASSERT_EQ(translations.size(), finals.size());
    for (std::size_t i = 0; i < finals.size(); ++i) {
        EXPECT_EQ(translations[i]["text"], finals[i]["text"]);
        EXPECT_EQ(translations[i]["untranslated"], true);
    }
    EXPECT_EQ(run.status["translation_untranslated"], finals.size());
    // The language's files hold the original text in the translations' place.
    ASSERT_EQ(run.es_cues.size(), run.srt_cues.size());
    for (std::size_t i = 0; i < run.es_cues.size(); ++i) EXPECT_EQ(run.es_cues[i], run.srt_cues[i]);
}

}  // namespace
}  // namespace qm::test
