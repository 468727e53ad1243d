// The settings catalogue: what each key takes, and the check of a settings update against it.
#include "settings/settings_catalogue.h"

#include "obs/obs_settings.h"
#include "settings/config.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace catalogue = settings_catalogue;
using Json = nlohmann::ordered_json;

// Runs the two steps of an update check. changed_values flattens sections into dotted keys and
// drops values equal to the current ones; check_update judges what is left. With the default empty
// tree nothing is stored, so each value given counts as changed.
catalogue::UpdateCheck check(const Json& update, const Json& current = Json::object()) {
    return catalogue::check_update(catalogue::changed_values(update, current));
}

// What a new settings file holds, what the first start adds, and the values the program
// itself writes or documents all pass, whole or one by one.
TEST(SettingsCatalogue, EverythingTheProgramWritesOrDocumentsPasses) {
    // Starting from the real defaults means that a default the catalogue would refuse, or does not
    // know, fails this test.
    Json tree = Config::_get_default_config();
    // Assigning replaces the whole section, while update() further down lays its members over the
    // defaults. A braced list of pairs that each begin with a text becomes a JSON object.
    tree["remote"] = Json{{"mode", "byok"},
                          {"server_url", ""},
                          {"auth_token", ""},
                          {"byok_api_key", "0123abcd"},
                          {"deepgram_model", "nova-2"},
                          {"language", "en-US"},
                          {"fallback_to_local", true},
                          {"email", "a@b.c"},
                          {"deepgram_url", "wss://api.deepgram.com"},
                          {"backfill_speed", 1.25}};
    tree["web_server"] = Json{{"host", "127.0.0.1"}, {"port", 8080}};
    tree["updates"]["skipped_versions"] = Json::array({"2.0.20"});
    tree["updates"]["last_check"] = "2026-01-02T03:04:05.678901";
    tree["captions"] = Json{{"save_files", true}, {"directory", "/tmp/c"}};
    tree["obs"] = Json{{"captions", true}, {"url", "ws://127.0.0.1:4455"}, {"password", "p"},
                       {"send_previews", false}, {"lines", 4}, {"clear_after", 0}, {"follow_stream", true}};
    tree["vocabulary"] = Json{{"terms", Json::array({"Quillmere"})}, {"filter", "mask"}};
    tree["translation"] = Json{{"provider", "deepl"}, {"targets", Json::array({"es"})}};
    // The background colour uses the eight-digit form with alpha, the other two the six-digit
    // form.
    tree["display"].update(Json{{"fade_after_seconds", 0},
                                {"font_family", "Inter"},
                                {"font_source", "Google Font"},
                                {"google_font", "Roboto"},
                                {"user_color", "#4CAF50"},
                                {"text_color", "#ffffff"},
                                {"background_color", "#000000B3"}});
    // webrtc_sensitivity 3 is the top of its range; the refusals below try 4.
    tree["transcription"].update(Json{{"compute_type", "int8"},
                                      {"beam_size", 5},
                                      {"webrtc_sensitivity", 3},
                                      {"silero_sensitivity", 0.4},
                                      {"realtime_processing_pause", 0.1},
                                      {"post_speech_silence_duration", 0.3},
                                      {"realtime_model", "tiny.en"},
                                      {"initial_prompt", ""}});
    const auto whole = check(tree);
    EXPECT_EQ(whole.refusal, std::nullopt);
    // An empty list shows that each key in the tree is in the catalogue, since an unknown key
    // inside a known section would pass without a refusal.
    EXPECT_TRUE(whole.unknown.empty());
    // Asks about each value by its dotted key, without flattening, so a failure names the setting
    // at fault.
    for (const auto& [section, members] : tree.items())
        for (const auto& [key, value] : members.items())
            EXPECT_EQ(catalogue::fault(section + "." + key, value), std::nullopt) << section << "." << key;

    for (const char* device : {"auto", "cpu", "cuda", "mps"})
        EXPECT_EQ(catalogue::fault("transcription.device", device), std::nullopt);
    for (const char* source : {"System Font", "Web-Safe", "Google Font", "Custom File"})
        EXPECT_EQ(catalogue::fault("display.font_source", source), std::nullopt);
    // An index may be a number or a text holding one, even with blanks around it, as in " 2 ". A
    // negative index and a device name are refused below.
    for (const Json& index : {Json("default"), Json(0), Json(3), Json(" 2 ")})
        EXPECT_EQ(catalogue::fault("audio.input_device", index), std::nullopt) << index;
    EXPECT_EQ(catalogue::fault("display.font_size", 24.0), std::nullopt);  // a whole number written 24.0
    // Every section the program reads is in the catalogue.
    for (const char* section : {"user", "audio", "noise_suppression", "transcription", "processing", "server_sync",
                                "display", "updates", "remote", "web_server", "obs", "vocabulary", "translation",
                                "captions"})
        EXPECT_NE(std::find(catalogue::sections().begin(), catalogue::sections().end(), section),
                  catalogue::sections().end())
            << section;
}

// Each refusal names the key and what it takes.
TEST(SettingsCatalogue, WrongValuesAreRefusedNamingTheKeyAndWhatItTakes) {
    // update is written either nested or with dotted keys; both forms must lead to the same check.
    struct Case {
        Json update;
        std::string detail;  // the start of the answer's detail
    };
    // Some cases differ from accepted values by one detail. 16.5 is refused as a font size
    // although 24.0 passes, and 1 is not taken for true. An empty deepgram_url is refused, while
    // an empty server_url passes above. A key that goes below a setting, such as
    // display.font_size.x, is reported under the setting itself. The twelve-zero number for
    // obs.lines does not fit in 32 bits and must still be refused as out of range.
    const std::vector<Case> cases = {
        {Json{{"dispaly", Json{{"font_size", 20}}}}, "'dispaly' is not a settings section; the sections are user, "},
        {Json{{"display", 5}}, "display must be an object of settings"},
        {Json{{"obs", "on"}}, "obs must be an object of settings"},
        {Json{{"display", Json{{"font_size", "huge"}}}}, "display.font_size takes a whole number from 1 to 500, not \"huge\""},
        {Json{{"display.font_size", 0}}, "display.font_size takes a whole number from 1 to 500, not 0"},
        {Json{{"display.font_size", 16.5}}, "display.font_size takes a whole number"},
        {Json{{"display.font_size.x", 1}}, "display.font_size takes a whole number"},
        {Json{{"display.max_lines", -1}}, "display.max_lines takes a whole number from 1 to 1000"},
        {Json{{"display.text_color", "white"}}, "display.text_color takes a colour written #RRGGBB or #RRGGBBAA"},
        {Json{{"display.background_color", "#0000"}}, "display.background_color takes a colour"},
        {Json{{"display.font_source", "Comic"}}, "display.font_source takes one of \"System Font\", "},
        {Json{{"display.show_timestamps", "yes"}}, "display.show_timestamps takes true or false"},
        {Json{{"audio.input_device", "nonexistent mic"}}, "audio.input_device takes \"default\" or the index of an input device"},
        {Json{{"audio.input_device", -1}}, "audio.input_device takes \"default\""},
        {Json{{"remote.deepgram_url", "not a url"}}, "remote.deepgram_url takes an http://, https://, ws:// or wss:// address"},
        {Json{{"remote.deepgram_url", ""}}, "remote.deepgram_url takes"},
        {Json{{"remote.server_url", "ftp://x"}}, "remote.server_url takes"},
        {Json{{"remote.mode", "cloud"}}, "remote.mode takes one of \"local\", \"managed\" or \"byok\", not \"cloud\""},
        {Json{{"remote.backfill_speed", 0}}, "remote.backfill_speed takes a number from 0.1 to 100"},
        {Json{{"user.name", 5}}, "user.name takes a text, not 5"},
        {Json{{"transcription.device", "gpu"}}, "transcription.device takes one of \"auto\", \"cpu\", \"cuda\" or \"mps\""},
        {Json{{"transcription.compute_type", "float16"}}, "transcription.compute_type takes one of"},
        {Json{{"transcription.webrtc_sensitivity", 4}}, "transcription.webrtc_sensitivity takes a whole number from 0 to 3"},
        {Json{{"transcription.silero_sensitivity", 1.5}}, "transcription.silero_sensitivity takes a number from 0 to 1"},
        {Json{{"transcription.beam_size", 0}}, "transcription.beam_size takes a whole number from 1 to 16"},
        {Json{{"web_server.port", 70000}}, "web_server.port takes a whole number from 1 to 65535"},
        {Json{{"updates.skipped_versions", Json::array({1})}}, "updates.skipped_versions takes a list of texts"},
        {Json{{"updates.gitea_url", "git.example"}}, "updates.gitea_url takes an http:// or https:// address (or an empty text)"},
        {Json{{"server_sync.url", "ws:// x"}}, "server_sync.url takes"},
        // obs.*
        {Json{{"obs.url", Json::array({"ws://a"})}}, "obs.url takes a ws:// or wss:// address"},
        {Json{{"obs.url", "javascript:alert(1)"}}, "obs.url takes a ws:// or wss:// address, not \"javascript:alert(1)\""},
        {Json{{"obs.url", "http://127.0.0.1:4455"}}, "obs.url takes a ws:// or wss:// address"},
        {Json{{"obs.url", "ws://"}}, "obs.url takes"},
        {Json{{"obs.lines", "two"}}, "obs.lines takes a whole number from 1 to 4, not \"two\""},
        {Json{{"obs.lines", nullptr}}, "obs.lines takes a whole number from 1 to 4, not null"},
        {Json{{"obs.lines", 2.5}}, "obs.lines takes a whole number from 1 to 4, not 2.5"},
        {Json{{"obs.lines", -5}}, "obs.lines takes a whole number from 1 to 4"},
        {Json{{"obs.lines", 1000000000000}}, "obs.lines takes a whole number from 1 to 4"},
        {Json{{"obs.lines", 0}}, "obs.lines takes a whole number from 1 to 4"},
        {Json{{"obs.clear_after", "x"}}, "obs.clear_after takes a number from 0 to 3600, not \"x\""},
        {Json{{"obs.clear_after", 1e300}}, "obs.clear_after takes a number from 0 to 3600"},
        {Json{{"obs.clear_after", -1}}, "obs.clear_after takes a number from 0 to 3600"},
        {Json{{"obs.captions", "yes"}}, "obs.captions takes true or false, not \"yes\""},
        {Json{{"obs.captions", 1}}, "obs.captions takes true or false"},
        {Json{{"obs.send_previews", nullptr}}, "obs.send_previews takes true or false"},
        {Json{{"obs.follow_stream", "false"}}, "obs.follow_stream takes true or false"},
        {Json{{"obs.password", 1234}}, "obs.password takes a text, not 1234"},
        {Json{{"obs", Json{{"password", Json::object({{"a", 1}})}}}}, "obs.password takes a text"},
    };
    for (const auto& c : cases) {
        const auto result = check(c.update);
        // Stops the test here when nothing was refused, because the next line dereferences the
        // optional.
        ASSERT_TRUE(result.refusal) << c.update.dump();
        // rfind with position 0 can match only at the start, so this is a "begins with" test and a
        // case may give just the first words of the answer.
        EXPECT_EQ(result.refusal->rfind(c.detail, 0), 0u) << *result.refusal;
    }
    // A long value is quoted cut short.
    const auto long_refusal = check(Json{{"obs.url", std::string(1'000'000, 'a')}}).refusal;
    ASSERT_TRUE(long_refusal);
    // The refused address is a million letters long; the limit leaves room for the key, what it
    // takes and a shortened quotation.
    EXPECT_LT(long_refusal->size(), 200u);
}

// Keys that no part reads, inside a known section, are kept and named once; a value equal to
// the stored one is not checked again, so a tree read back from the file always passes.
TEST(SettingsCatalogue, UnknownKeysAreNamedAndStoredValuesPassAsTheyAre) {
    // layout is an object with two members but is named once, as display.layout, not once for each
    // member. font_size is known and so not named.
    const auto unknown =
        check(Json{{"display", Json{{"font_size", 20}, {"frontend_theme", "x"}, {"layout", Json{{"a", 1}, {"b", 2}}}}},
                   {"vocabulary.note", 5}});
    // An unknown key in a known section is let through, unlike the unknown section "dispaly" in
    // the refusals above.
    EXPECT_EQ(unknown.refusal, std::nullopt);
    EXPECT_EQ(unknown.unknown, (std::vector<std::string>{"display.frontend_theme", "display.layout", "vocabulary.note"}));
    EXPECT_EQ(catalogue::unknown_keys_sentence(unknown.unknown),
              "Kept, though this version reads no such setting: display.frontend_theme, display.layout, vocabulary.note.");

    const Json stored{{"obs", Json{{"lines", 9}}}, {"old_section", Json{{"k", 1}}}, {"display", Json{{"font_size", 12}}}};
    // With the same tree on both sides no value has changed, so there is nothing to refuse.
    EXPECT_EQ(check(stored, stored).refusal, std::nullopt);
    // Dotted and nested spellings are matched against the stored tree alike: "obs.lines" 9 equals
    // the stored obs member lines.
    EXPECT_EQ(check(Json{{"obs.lines", 9}, {"old_section", Json{{"k", 1}}}}, stored).refusal, std::nullopt);
    // Being stored out of range gives no licence to change to another bad value: 8 differs from 9,
    // so it is checked and refused.
    EXPECT_TRUE(check(Json{{"obs.lines", 8}}, stored).refusal);
    // The same holds for an unknown section: it passes while unchanged and is refused once a
    // member differs.
    EXPECT_TRUE(check(Json{{"old_section", Json{{"k", 2}}}}, stored).refusal);
    // An object without members writes nothing, so it is never refused.
    EXPECT_EQ(check(Json{{"dispaly", Json::object()}}).refusal, std::nullopt);
    // font_size 12 equals the stored value and drops out; max_lines is not stored, so it remains,
    // under its dotted key.
    EXPECT_EQ(catalogue::changed_values(Json{{"display", Json{{"font_size", 12}, {"max_lines", 5}}}}, stored),
              (Json{{"display.max_lines", 5}}));
}

// A hand-edited file: each obs value the check would refuse is ignored with one warning and
// its default applies; the good ones apply.
TEST(SettingsCatalogue, HandEditedObsValuesAreIgnoredWithAWarningEach) {
    // Has to exist before Config::user_dir() is asked, so that the file below is written in the
    // temporary home.
    test::TempHome home;
    // Opening an ofstream does not create missing directories; without this the file would not be
    // written.
    std::filesystem::create_directories(Config::user_dir());
    // Four values are bad: the quoted "yes" is a text, not a boolean; the url has the wrong
    // scheme; 1.0e+300 is above 3600; and [1] is a list. password, lines and send_previews are
    // good and must survive next to them.
    std::ofstream(Config::user_dir() / "config.yaml")
        << "obs:\n  captions: \"yes\"\n  url: javascript:alert(1)\n  password: secret\n  lines: 3\n"
           "  clear_after: 1.0e+300\n  send_previews: true\n  follow_stream: [1]\n";
    // Built only after the stream above has closed, so the whole file is there to be read.
    Config config;
    std::vector<std::string> warnings;
    const auto settings = obs::read_obs_settings(config, &warnings);
    // Refused values are compared with a default-made ObsSettings rather than with literals, so
    // the test holds if a default changes.
    const obs::ObsSettings defaults;
    EXPECT_EQ(settings.captions, defaults.captions);
    EXPECT_EQ(settings.url, defaults.url);
    EXPECT_EQ(settings.password, "secret");
    EXPECT_EQ(settings.lines, 3);
    EXPECT_EQ(settings.clear_after, defaults.clear_after);
    EXPECT_TRUE(settings.send_previews);
    EXPECT_EQ(settings.follow_stream, defaults.follow_stream);
    // Guards the indexing up to warnings[3] below. The count also shows that the three good values
    // raise no warning.
    ASSERT_EQ(warnings.size(), 4u);
    // Warnings are expected in the order captions, url, clear_after, follow_stream, so a change in
    // the order of reading shows up here.
    for (const auto& [warning, key] : {std::pair{warnings[0], "obs.captions"}, std::pair{warnings[1], "obs.url"},
                                       std::pair{warnings[2], "obs.clear_after"},
                                       std::pair{warnings[3], "obs.follow_stream"}}) {
        EXPECT_EQ(warning.rfind("Warning: ", 0), 0u) << warning;
        EXPECT_NE(warning.find(key), std::string::npos) << warning;
    }

    // Opening the file again empties it first, so the earlier members are gone and obs is now a
    // plain value instead of a section.
    std::ofstream(Config::user_dir() / "config.yaml") << "obs: on\n";
    // A new object is needed to pick up the rewritten file; config was built from the earlier
    // text.
    Config not_a_section;
    // Emptied so that the count below covers this read alone.
    warnings.clear();
    EXPECT_EQ(obs::read_obs_settings(not_a_section, &warnings), defaults);
    // One warning for the whole section, not one for each setting that falls back to its default.
    EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace qm
