/*
 * Answers requests for caption files: one route writes given text or captions to a path on disk,
 * the other sends captions back as an attachment. Both hand their parsed choices to one export
 * step, which reads the controller's transcript or, when a language is given, its translated
 * finals. An unknown format, recording or language is refused with 422 before that step runs. The
 * handlers keep a bare pointer to the controller, so it must outlive the application they are
 * added to.
 */
#include "backend/api_routes.h"

#include "backend/api_docs.h"
#include "backend/app_controller.h"
#include "backend/save_file.h"
#include "captions/caption_export.h"
#include "core/language_tag.h"
#include "translation/translation_settings.h"
#include "net/application.h"
#include "net/response.h"

#include <map>
#include <optional>
#include <string>

namespace qm {

using net::Json;
using net::Request;
using net::Response;
namespace docs = api_docs;

namespace {

// "a=1&b=x%20y": names and values percent-decoded, '+' read as a blank; the last of a
// repeated name counts.
std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    // A blank is put for '+' before the percent-decoding, so an encoded plus survives: "a%2Bb+c"
    // becomes "a%2Bb c", then "a+b c".
    const auto decode = [](std::string_view part) {
        std::string text(part);
        for (auto& ch : text)
            if (ch == '+') ch = ' ';
        return net::percent_decode(text);
    };
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without another '&' the query is emptied, which ends the loop; npos + 1 would wrap to 0
        // and read the same pair for ever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Split at the first '=' and before decoding: "a=b=c" gives "a" the value "b=c", and an
        // encoded '&' or '=' cannot cut a pair.
        const auto eq = pair.find('=');
        // A bare name is kept with an empty value, so callers see it as given: "lang" alone is
        // checked as a language, not taken as absent.
        if (eq == std::string_view::npos) out[decode(pair)] = "";
        else out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    }
    return out;
}

captions::ExportResult export_for(AppController& c, captions::CaptionFormat format,
                                  captions::RecordingChoice choice,
                                  const std::optional<LanguageTag>& lang = std::nullopt) {
    // Recordings first: a final of a recording begun in between is simply not asked for.
    const auto recordings = c.recording_captions.recordings();
    if (!lang)
        return captions::export_captions(format, choice, recordings,
                                         placed_finals(c.transcriptions.snapshot()));
    // No finals for the language give an empty list, not a refusal: a target that has translated
    // nothing yet still reaches the exporter.
    auto result = captions::export_captions(
        format, choice, recordings,
        c.translated_transcript.finals(lang->text()).value_or(std::vector<captions::PlacedFinal>{}));
    // "<stem>.srt" -> "<stem>.es.srt"
    if (result.file) {
        auto& name = result.file->filename;
        // The last dot marks the extension, so dots in the stem stay: "a.b.srt" becomes
        // "a.b.es.srt". Without a dot the language goes at the end.
        const auto dot = name.rfind('.');
        name.insert(dot == std::string::npos ? name.size() : dot, "." + lang->text());
    }
    return result;
}

// The language a `lang` value names: a translation target now, or one with translated
// finals from before. The refusal's text otherwise.
struct LanguageChoice {
    std::optional<LanguageTag> tag;
    std::string refusal;
};

// Gives either a tag with no refusal or a refusal with no tag, so callers need to test only the
// tag.
LanguageChoice translation_language(AppController& c, const std::string& value) {
    const auto tag = parse_language_tag(value);
    if (!tag) return {std::nullopt, "Invalid lang '" + value + "': use a language code such as es or pt-BR"};
    // Compared by key, but the configured target is returned, so its own spelling is the one used
    // to look up finals and to name the file.
    for (const auto& target : translation::read_settings(c.config()).targets)
        if (target.key() == tag->key()) return {target, ""};
    // Lets a language since dropped from the settings be exported while its finals are still held.
    if (c.translated_transcript.finals(tag->text())) return {tag, ""};
    return {std::nullopt, "No translation into '" + value + "': it is not among translation.targets"};
}

// Checks format, recording and language in that order and answers 422 at the first that fails; the
// export starts only when all three hold.
Response export_transcript(AppController& c, const Request& request) {
    const auto query = parse_query(request.query);
    const auto format_it = query.find("format");
    if (format_it == query.end())
        return net::detail_response(422, "The query parameter 'format' is required: srt, vtt or txt");
    const auto format = captions::parse_caption_format(format_it->second);
    if (!format)
        return net::detail_response(422, "Unknown format '" + format_it->second +
                                             "': use srt, vtt or txt");
    const auto recording_it = query.find("recording");
    // A view into a string held by `query`, which must outlive it. It stays unset for an absent
    // parameter, which is not the same as an empty one.
    std::optional<std::string_view> recording;
    if (recording_it != query.end()) recording = recording_it->second;
    const auto choice = captions::parse_recording_choice(recording);
    if (!choice)
        return net::detail_response(422, "Unknown recording '" + recording_it->second +
                                             "': use a number from 1, or all");
    std::optional<LanguageTag> lang;
    if (const auto lang_it = query.find("lang"); lang_it != query.end()) {
        auto language = translation_language(c, lang_it->second);
        if (!language.tag) return net::detail_response(422, language.refusal);
        lang = language.tag;
    }
    auto result = export_for(c, *format, *choice, lang);
    if (!result.file) return net::detail_response(422, result.error);
    Response response = net::bytes_response(std::move(result.file->body), captions::media_type(*format));
    response.headers.set("Content-Disposition",
                         "attachment; filename=\"" + result.file->filename + "\"");
    return response;
}

// Describes the query for the API document. export_transcript reads and checks the values itself,
// so a format or parameter added there must be added here too.
Json export_parameters() {
    return Json::array(
        {Json{{"name", "format"},
              {"in", "query"},
              {"required", true},
              {"description", "The file format"},
              {"schema", Json{{"type", "string"}, {"enum", Json::array({"srt", "vtt", "txt"})}}}},
         Json{{"name", "recording"},
              {"in", "query"},
              {"required", false},
              {"description",
               "A recording by number (1 is the first), or all of them on one time line; the "
               "last recording when absent"},
              {"schema", Json{{"type", "string"}, {"pattern", "^([1-9][0-9]*|all)$"}}}},
         Json{{"name", "lang"},
              {"in", "query"},
              {"required", false},
              {"description",
               "A translation language (one of translation.targets): its captions, at the "
               "original's cue times; the original captions when absent"},
              {"schema", Json{{"type", "string"}}}}});
}

Json export_responses() {
    const Json text{{"schema", docs::type("string")}};
    Json responses{{"200", Json{{"description", "The caption file, as an attachment"},
                                {"content", Json{{"application/x-subrip", text},
                                                 {"text/vtt", text},
                                                 {"text/plain", text}}}}}};
    return docs::with_error(std::move(responses), 422, "Unknown format, recording or language");
}

// GET /api/transcriptions/export?format=srt|vtt|txt[&recording=N|all]: the transcript's
// recordings as a caption file, sent as an attachment.
net::Route caption_export_route(AppController& controller) {
    AppController* c = &controller;
    return net::Route{
        .method = "GET",
        .path = "/api/transcriptions/export",
        .name = "export_transcriptions",
        .handler = [c](const Request& r) { return export_transcript(*c, r); },
        .summary = "The transcript as a caption file (SRT, WebVTT or text)",
        .responses = export_responses(),
        .parameters = export_parameters(),
    };
}

// What the save endpoint writes: the text it was given, or with "format" "srt" or "vtt" the
// caption file of the last recording. `refusal` holds the answer for an unknown format.
struct SaveContent {
    // Empty whenever `refusal` is set.
    std::string content;
    std::optional<net::Response> refusal;
};

// `text` must be present and a string even when captions are asked for, since it is read first and
// then dropped.
SaveContent save_file_content(AppController& controller, const Json& body) {
    std::string text = body.at("text").get<std::string>();
    const auto format = body.find("format");
    if (format == body.end() || *format == "text") return {std::move(text), std::nullopt};
    const std::string name = format->get<std::string>();
    const auto caption_format = captions::parse_caption_format(name);
    // The exporter knows txt, but this endpoint's word for plain content is "text", so "txt" is
    // refused along with unknown names.
    if (!caption_format || *caption_format == captions::CaptionFormat::txt) {
        // A value the body check cannot know: refused in the documented form of its faults.
        return {"", net::detail_list_response(
                        422, Json::array({Json{{"type", "enum"},
                                               {"loc", Json::array({"body", "format"})},
                                               {"msg", "Input should be 'text', 'srt' or 'vtt'"}}}))};
    }
    std::optional<LanguageTag> lang;
    // A null `lang` counts as absent. Another non-string is checked by its JSON text, so the
    // number 5 is looked up as "5".
    if (const auto lang_it = body.find("lang"); lang_it != body.end() && !lang_it->is_null()) {
        auto language = translation_language(controller, lang_it->is_string() ? lang_it->get<std::string>()
                                                                              : lang_it->dump());
        if (!language.tag) return {"", net::detail_response(422, language.refusal)};
        lang = language.tag;
    }
    // The default choice stands for the last recording; no field of the body is read to pick
    // another.
    auto result = export_for(controller, *caption_format, captions::RecordingChoice{}, lang);
    return {std::move(result.file->body), std::nullopt};
}

}  // namespace

void add_file_routes(net::Application& app, AppController& controller) {
    AppController* c = &controller;
    app.add(net::Route{
        .method = "POST",
        .path = "/api/save-file",
        .name = "save_file",
        .body = docs::save_file_request(),
        .handler =
            [c](const Request& r) {
                const std::string path = r.json.at("path").get<std::string>();
                auto [content, refusal] = save_file_content(*c, r.json);
                // The refusal leaves before the path is used, so a bad format or language neither
                // creates nor changes a file.
                if (refusal) return std::move(*refusal);
                if (auto failure = save_text_file(path, content))
                    return net::detail_response(500, *failure);
                return net::json_response(Json{{"status", "ok"}, {"path", path}});
            },
        .summary = "Write text, or the last recording's captions, to a file",
        .responses = docs::with_error(docs::ok(docs::object({{"status", docs::type("string")},
                                                             {"path", docs::type("string")}})),
                                      500, "The file cannot be written"),
    });
    app.add(caption_export_route(controller));
}

}  // namespace qm
