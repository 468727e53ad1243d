// The executable with replacements and the word filter: what every consumer of a caption
// gets (the page, the control channel, the relay, the transcript, the export, the live
// caption files), previews included.
#include "vocabulary_backend.h"

#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A text some consumer got: the blocked word, or a start of it of more than two letters,
// never shows; neither does the phrase that a replacement changes.
void expect_clean(const std::string& text, const std::string& where) {
    for (const char* banned : {"bla", "quill mirror"}) {
        EXPECT_EQ(lower(text).find(banned), std::string::npos) << where << ": " << text;
    }
}

std::size_t lines_containing(Backend& backend, const std::string& text) {
    const auto lines = backend.process().lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(VocabularyEndToEnd, MaskAndReplacementsReachEveryConsumerPreviewsIncluded) {
    FakeRecognizer fake;
    FakeHttpServer relay;
    TempDir out;
    auto backend = start_vocabulary_backend(
        fake, "server_sync:\n  enabled: true\n  url: \"" + relay.base_url() + "/api/captions\"\n" +
                  "captions:\n  save_files: true\n  directory: \"" + out.path().string() + "\"\n" +
                  "vocabulary:\n  filter: mask\n  blocked: [blasted]\n"
                  "  replacements:\n    - find: quill mirror\n      replace: Quillmere\n"
                  "  terms: 5\n");  // edited by hand into something invalid: ignored, one warning
    FeedClient control(backend->api_port(), "/ws/control");
    FeedClient page(backend->obs_port(), "/ws");
    start_transcribing(*backend, fake);

    for (const char* preview : {"bl", "bla", "blast", "blasted"}) fake.send_text(deepgram_results(preview, false));
    fake.send_text(deepgram_results("Blasted, quill mirror!", true));
    fake.send_text(deepgram_results("all good, QUILL MIRROR", true));
    ASSERT_TRUE(eventually([&] { return transcript_texts(*backend).size() == 2; }));
    // A later update rebuilds the rules: the invalid value is not reported again.
    ASSERT_EQ(backend->put("/api/config", R"({"settings": {"display": {"font_size": 30}}})").status, 200);
    ASSERT_EQ(backend->post("/api/stop").status, 200);

    const std::vector<std::string> finals{"*******, Quillmere!", "all good, Quillmere"};
    // "bla" and "blast" may still become the blocked word: held back, so those previews are empty
    // and not sent at all.
    const std::vector<std::string> previews{"bl", "*******"};
    EXPECT_EQ(transcript_texts(*backend), finals);
    expect_clean(backend->get("/api/transcriptions").json()["text"], "transcript text");

    const auto consumer = [&](const std::vector<Json>& messages, const std::string& where,
                              const std::function<bool(const Json&)>& is_preview, bool in_order = true) {
        std::vector<std::string> seen_previews, seen_finals;
        for (const auto& m : messages) {
            if (!m.contains("text")) continue;
            const std::string text = m["text"];
            expect_clean(text, where);
            (is_preview(m) ? seen_previews : seen_finals).push_back(text);
        }
        auto expected_previews = previews;
        auto expected_finals = finals;
        if (!in_order) {  // several workers post at once
            for (auto* list : {&seen_previews, &seen_finals, &expected_previews, &expected_finals})
                std::sort(list->begin(), list->end());
        }
        EXPECT_EQ(seen_previews, expected_previews) << where;
        EXPECT_EQ(seen_finals, expected_finals) << where;
    };
    consumer(drain(page), "page", [](const Json& m) { return m.value("is_preview", false); });
    consumer(drain(control), "control channel", [](const Json& m) { return m["type"] == "preview"; });
    ASSERT_TRUE(relay.wait_for_requests(previews.size() + finals.size(), 10s));
    std::vector<Json> posts;
    for (const auto& request : relay.requests()) posts.push_back(Json::parse(request.body));
    consumer(posts, "relay", [](const Json& m) { return m["is_preview"] == true; }, false);

    for (const char* format : {"srt", "vtt"}) {
        const auto exported = backend->get(std::string("/api/transcriptions/export?format=") + format);
        ASSERT_EQ(exported.status, 200);
        expect_clean(exported.body, std::string("export ") + format);
        for (const auto& text : finals) EXPECT_NE(exported.body.find(text), std::string::npos) << format;
        std::filesystem::path file;
        for (const auto& entry : std::filesystem::directory_iterator(out.path()))
            if (entry.path().extension() == std::string(".") + format) file = entry.path();
        ASSERT_FALSE(file.empty()) << "no live " << format << " file";
        const std::string live = read_all(file);
        expect_clean(live, std::string("live file ") + format);
        for (const auto& text : finals) EXPECT_NE(live.find(text), std::string::npos) << format;
    }

    EXPECT_EQ(lines_containing(*backend, "vocabulary.terms must be a list of texts"), 1u);
    // The API description documents the section.
    auto described = backend->get("/openapi.json").json();
    const auto& section = described["components"]["schemas"]["ConfigUpdate"]["properties"]["settings"]
                                   ["properties"]["vocabulary"]["properties"];
    for (const char* key : {"terms", "replacements", "filter", "blocked"}) EXPECT_TRUE(section.contains(key)) << key;
    for (const auto& line : backend->process().lines()) expect_clean(line, "standard output");
}

}  // namespace
}  // namespace qm::test
