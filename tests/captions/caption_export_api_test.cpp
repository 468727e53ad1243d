// GET /api/transcriptions/export and the save endpoint's caption formats.
#include "api/api_fixture.h"
#include "support/captured_stdout.h"
#include "support/files.h"

#include <gtest/gtest.h>


namespace qm {
namespace {

using CaptionExportApi = test::ApiFixture;

// Records finals through the controller and reads them back as captions, from the export endpoint
// and from files the save endpoint writes. Most tests start with record_two, which leaves two
// finished recordings; their texts hold markup characters to show which formats escape them.
// Bodies are compared whole, so cue numbers, time stamps and blank lines all count. The remaining
// tests use the bare fixture, where nothing has been recorded.
TranscriptionResult final_at(const std::string& text, double start_s, double duration_s) {
    auto result = TranscriptionResult::make(text, true, "Ann");
    // The end is summed in seconds before the conversion: 98.0 and 2.0 give 98000 and 100000 ms.
    const auto ms = [](double s) { return static_cast<std::int64_t>(s * 1000); };
    result.audio = AudioSpan{41, ms(start_s), ms(start_s + duration_s), true};
    return result;
}

// Adds the recordings as a helper and not as set-up, so each test calls it itself before its first
// request.
class CaptionExportRecordings : public CaptionExportApi {
protected:
    // Two recordings; the first one's last final ends at 100 s, past its real length, so
    // the second one's place on the shared time line does not depend on the test's speed.
    void record_two() {
        controller->transcription_engine.store(std::make_shared<test::ReadyEngine>());
        ASSERT_TRUE(controller->start_transcription().success);
        controller->_on_final_transcription(final_at("first <recording>", 98.0, 2.0));
        ASSERT_TRUE(controller->stop_transcription().success);
        ASSERT_TRUE(controller->start_transcription().success);
        // Timed from the start of its own recording: 1.0 to 2.5 s here, but 101 to 102.5 s when
        // all recordings are joined.
        controller->_on_final_transcription(final_at("second & last", 1.0, 1.5));
        ASSERT_TRUE(controller->stop_transcription().success);
    }
};

TEST_F(CaptionExportRecordings, AnswersEachFormatAsAnAttachment) {
    record_two();
    struct Case {
        const char* query;
        const char* media_type;
        const char* body;
        const char* suffix;
    };
    // Without a recording parameter the last one is exported, so the first two cases hold the same
    // cue. In the joined export the first cue runs from 98 s (1:38) to 100 s (1:40). The second is
    // moved on by those 100 s, to 1:41, and cue numbers run on across recordings. Only WebVTT
    // escapes the &, and plain text carries no times.
    const Case cases[] = {
        {"format=srt", "application/x-subrip; charset=utf-8",
         "1\n00:00:01,000 --> 00:00:02,500\nsecond & last\n\n", ".srt"},
        {"format=vtt&recording=2", "text/vtt; charset=utf-8",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nsecond &amp; last\n\n", ".vtt"},
        {"format=txt&recording=1", "text/plain; charset=utf-8", "first <recording>\n", ".txt"},
        {"recording=all&format=srt", "application/x-subrip; charset=utf-8",
         "1\n00:01:38,000 --> 00:01:40,000\nfirst <recording>\n\n"
         "2\n00:01:41,000 --> 00:01:42,500\nsecond & last\n\n",
         "_all.srt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = get(std::string("/api/transcriptions/export?") + c.query);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("Content-Type"), c.media_type);
        EXPECT_EQ(answer.body, c.body);
        // A missing header turns into empty text, so it shows up as a failed match below.
        const std::string disposition = answer.header("Content-Disposition").value_or("");
        // The file is named after the date and time the recording began.
        EXPECT_TRUE(test::matches_shape(
            disposition, std::string("attachment; filename=\"#-#-#_#-#-#") + c.suffix + "\""))
            << disposition;
    }
}

TEST_F(CaptionExportRecordings, UnknownFormatOrRecordingAnswers422WithADetail) {
    record_two();
    // Format names are case-sensitive. A number past the end is told the valid range, 1 to 2 after
    // record_two, while 0 and words are refused as not being a recording number. The %20 is
    // decoded before the value is quoted back.
    const std::pair<const char*, const char*> cases[] = {
        {"", "The query parameter 'format' is required: srt, vtt or txt"},
        {"format=ass", "Unknown format 'ass': use srt, vtt or txt"},
        {"format=SRT", "Unknown format 'SRT': use srt, vtt or txt"},
        {"format=srt&recording=3", "No recording 3: recordings are numbered 1 to 2"},
        {"format=srt&recording=0", "Unknown recording '0': use a number from 1, or all"},
        {"format=srt&recording=last%20one", "Unknown recording 'last one': use a number from 1, or all"},
    };
    for (const auto& [query, detail] : cases) {
        auto answer = get(std::string("/api/transcriptions/export?") + query);
        EXPECT_EQ(answer.status, 422u) << query;
        EXPECT_EQ(answer.json()["detail"], detail) << query;
    }
}

TEST_F(CaptionExportRecordings, SaveFileWritesTheLastRecordingsCaptionsOnRequest) {
    record_two();
    struct Case {
        const char* format;  // nullptr: no member
        const char* expected;
    };
    // Leaving format out and asking for "text" both write the given text. The caption formats
    // ignore it and write the last recording.
    const Case cases[] = {
        {nullptr, "as given"},
        {"text", "as given"},
        {"srt", "1\n00:00:01,000 --> 00:00:02,500\nsecond & last\n\n"},
        {"vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nsecond &amp; last\n\n"},
    };
    for (const auto& c : cases) {
        // Each case gets its own file, so no case can pass on what an earlier one wrote.
        const auto file = home.path() / (std::string("saved-") + (c.format ? c.format : "none"));
        nlohmann::json body{{"path", file.string()}, {"text", "as given"}};
        if (c.format) body["format"] = c.format;
        auto answer = send("POST", "/api/save-file", body.dump(), {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(test::read_all(file), c.expected);
    }
    // The plain format is called "text" here; "txt" is known only to the export endpoint.
    const auto refused = home.path() / "refused";
    auto answer = send("POST", "/api/save-file",
                       nlohmann::json{{"path", refused.string()}, {"text", "x"}, {"format", "txt"}}.dump(),
                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 422u);
    // Here detail is a list of objects naming the offending member, where the export endpoint
    // gives a plain sentence.
    EXPECT_EQ(answer.json()["detail"].dump(),
              R"([{"type":"enum","loc":["body","format"],"msg":"Input should be 'text', 'srt' or 'vtt'"}])");
    EXPECT_FALSE(std::filesystem::exists(refused));
    // A number in place of the format name is refused too, again without creating the file.
    answer = send("POST", "/api/save-file",
                  nlohmann::json{{"path", refused.string()}, {"text", "x"}, {"format", 1}}.dump(),
                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 422u);
    EXPECT_FALSE(std::filesystem::exists(refused));
}

// Asking for the last recording when there is none succeeds with just the WebVTT header, under a
// fixed file name since there is no start time to use. Asking for recording 1 by number is an
// error.
TEST_F(CaptionExportApi, BeforeAnyRecordingTheLastIsAnEmptyFile) {
    auto answer = get("/api/transcriptions/export?format=vtt");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "WEBVTT\n\n");
    EXPECT_EQ(answer.header("Content-Disposition"), R"(attachment; filename="captions.vtt")");
    EXPECT_EQ(get("/api/transcriptions/export?format=srt&recording=1").json()["detail"],
              "No recording 1: nothing has been recorded yet");
}

TEST_F(CaptionExportApi, OpenApiListsTheExportWithItsParameters) {
    auto document = get("/openapi.json").json();
    const auto& operation = document["paths"]["/api/transcriptions/export"]["get"];
    // Looking up an absent path yields null, so this must hold before the members are read:
    // operation is const, and a const lookup of a missing key is not allowed.
    ASSERT_TRUE(operation.is_object());
    // Parameters are checked by position, so a new one placed before these would break the test.
    EXPECT_EQ(operation["parameters"][0]["name"], "format");
    EXPECT_EQ(operation["parameters"][0]["in"], "query");
    EXPECT_EQ(operation["parameters"][0]["required"], true);
    EXPECT_EQ(operation["parameters"][1]["name"], "recording");
    EXPECT_TRUE(operation["responses"]["200"]["content"].contains("text/vtt"));
    EXPECT_TRUE(operation["responses"].contains("422"));
    const auto& save = document["components"]["schemas"]["SaveFileRequest"];
    // format is listed as a property but not as required, in line with the save that leaves it
    // out.
    EXPECT_EQ(save["required"].dump(), R"(["path","text"])");
    EXPECT_TRUE(save["properties"].contains("format"));
}

}  // namespace
}  // namespace qm
