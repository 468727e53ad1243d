/*
 * Holds one table of known settings and judges settings updates against it. The table is built on
 * first use, and the section list and key lookups are derived from it, so a new row is enough to
 * make a setting known. An update first goes through changed_values, which flattens it to dot
 * paths and drops what is already stored; check_update then expects that flat form and stops at
 * the first refusal. One value is judged by accepts, and what_it_takes words the refusal from the
 * same row, so a new kind needs a case in both.
 */
#include "settings/settings_catalogue.h"

#include "core/text.h"
#include "core/transcription_result.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace qm::settings_catalogue {
namespace {

using K = Kind;

// Ranges are what a user could mean, wide enough for any front end's controls; values beyond
// them would only break a reader (a timer of 10^300 seconds, a font of a million pixels).
std::vector<Setting> build_table() {
    const std::vector<std::string_view> ws{"ws", "wss"};
    const std::vector<std::string_view> http{"http", "https"};
    // The recogniser's addresses: an http(s) one is taken as its ws(s) twin.
    const std::vector<std::string_view> any_web{"http", "https", "ws", "wss"};
    // Each row gives key, kind, min, max, choices and empty_allowed in that order, so a row with
    // choices writes 0, 0 for a range its kind does not use. Section order here is the order
    // sections() reports. The keys and choices are views of string literals, which live as long as
    // the program.
    return {
        {"user.name", K::text},
        {"user.id", K::text},

        {"audio.input_device", K::input_device},
        {"audio.sample_rate", K::whole, 8000, 384000},
        {"audio.chunk_duration", K::number, 0.01, 60},

        {"noise_suppression.enabled", K::boolean},
        {"noise_suppression.strength", K::number, 0, 1},
        {"noise_suppression.method", K::text},

        {"transcription.model", K::text},
        {"transcription.device", K::choice, 0, 0, {"auto", "cpu", "cuda", "mps"}},
        {"transcription.language", K::text},
        {"transcription.task", K::text},
        {"transcription.compute_type", K::choice, 0, 0, {"default", "float32", "int8"}},
        {"transcription.continuous_mode", K::boolean},
        {"transcription.post_speech_silence_duration", K::number, 0, 60},
        {"transcription.min_gap_between_recordings", K::number, 0, 60},
        {"transcription.min_length_of_recording", K::number, 0, 60},
        {"transcription.enable_realtime_transcription", K::boolean},
        {"transcription.realtime_model", K::text},
        {"transcription.realtime_processing_pause", K::number, 0, 10},
        {"transcription.silero_sensitivity", K::number, 0, 1},
        {"transcription.silero_use_onnx", K::boolean},
        {"transcription.webrtc_sensitivity", K::whole, 0, 3},
        {"transcription.pre_recording_buffer_duration", K::number, 0, 30},
        {"transcription.beam_size", K::whole, 1, 16},
        {"transcription.initial_prompt", K::text},
        {"transcription.no_log_file", K::boolean},

        {"processing.use_vad", K::boolean},
        {"processing.min_confidence", K::number, 0, 1},

        {"server_sync.enabled", K::boolean},
        {"server_sync.url", K::address, 0, 0, any_web, true},
        {"server_sync.room", K::text},
        {"server_sync.passphrase", K::text},
        {"server_sync.api_key", K::text},

        {"display.show_timestamps", K::boolean},
        {"display.max_lines", K::whole, 1, 1000},
        {"display.font_size", K::whole, 1, 500},
        {"display.theme", K::text},
        {"display.fade_after_seconds", K::whole, 0, 86400},
        {"display.font_family", K::text},
        {"display.font_source", K::choice, 0, 0, {"System Font", "Web-Safe", "Google Font", "Custom File"}},
        {"display.websafe_font", K::text},
        {"display.google_font", K::text},
        {"display.custom_font_file", K::text},
        {"display.user_color", K::colour},
        {"display.text_color", K::colour},
        {"display.background_color", K::colour},

        {"updates.auto_check", K::boolean},
        {"updates.gitea_url", K::address, 0, 0, http, true},
        {"updates.owner", K::text},
        {"updates.repo", K::text},
        {"updates.skipped_versions", K::texts},
        {"updates.last_check", K::text},
        {"updates.check_interval_hours", K::whole, 0, 8760},

        {"remote.mode", K::choice, 0, 0, {"local", "managed", "byok"}},
        {"remote.server_url", K::address, 0, 0, any_web, true},
        {"remote.auth_token", K::text},
        {"remote.byok_api_key", K::text},
        {"remote.deepgram_model", K::text},
        {"remote.language", K::text},
        {"remote.email", K::text},
        {"remote.fallback_to_local", K::boolean},
        {"remote.deepgram_url", K::address, 0, 0, any_web},
        {"remote.backfill_speed", K::number, 0.1, 100},

        {"web_server.host", K::text},
        {"web_server.port", K::whole, 1, 65535},

        {"captions.save_files", K::boolean},
        {"captions.directory", K::text},

        {"obs.captions", K::boolean},
        {"obs.url", K::address, 0, 0, ws},
        {"obs.password", K::text},
        {"obs.send_previews", K::boolean},
        {"obs.lines", K::whole, 1, 4},
        {"obs.clear_after", K::number, 0, 3600},
        {"obs.follow_stream", K::boolean},

        {"vocabulary.terms", K::own_check},
        {"vocabulary.replacements", K::own_check},
        {"vocabulary.filter", K::own_check},
        {"vocabulary.blocked", K::own_check},

        {"translation.provider", K::own_check},
        {"translation.api_key", K::own_check},
        {"translation.url", K::own_check},
        {"translation.targets", K::own_check},
        {"translation.previews", K::own_check},
    };
}

// The result is a view into `key`, not a copy: sections() may keep it because table keys are
// literals. Without a dot the whole key comes back.
std::string_view section_of(std::string_view key) { return key.substr(0, key.find('.')); }

std::string number_text(double d) {
    std::array<char, 32> buffer{};
    // to_chars writes the shortest text that reads back as the same double, so 0.01 gives "0.01"
    // and 8000 gives "8000". Such a text needs at most 24 characters, so the buffer cannot run
    // out.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
    return std::string(buffer.data(), end);
}

std::string quoted_choices(const std::vector<std::string_view>& choices, const char* last_joint) {
    std::string out;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // The last joint goes only before the final item: local, managed, byok with " or " gives
        // "local", "managed" or "byok". A single choice gets no joint.
        if (i) out += i + 1 == choices.size() ? last_joint : ", ";
        out += '"';
        out.append(choices[i]);
        out += '"';
    }
    return out;
}

// What the setting takes, as the end of "<key> takes ...".
std::string what_it_takes(const Setting& s) {
    switch (s.kind) {
        case K::text: return "a text";
        case K::boolean: return "true or false";
        case K::whole: return "a whole number from " + number_text(s.min) + " to " + number_text(s.max);
        case K::number: return "a number from " + number_text(s.min) + " to " + number_text(s.max);
        case K::choice: return "one of " + quoted_choices(s.choices, " or ");
        case K::colour: return "a colour written #RRGGBB or #RRGGBBAA";
        case K::address: {
            std::string schemes;
            for (std::size_t i = 0; i < s.choices.size(); ++i) {
                if (i) schemes += i + 1 == s.choices.size() ? " or " : ", ";
                schemes += std::string(s.choices[i]) + "://";
            }
            const char* article = s.choices.front().substr(0, 4) == "http" ? "an " : "a ";
            return article + schemes + " address" + (s.empty_allowed ? " (or an empty text)" : "");
        }
        case K::input_device:
            return "\"default\" or the index of an input device (as /api/audio-devices lists them)";
        case K::texts: return "a list of texts";
        case K::own_check: return "a value its own check accepts";
    }
    return "";
}

// The cast matters: isxdigit is undefined for a negative value, which a byte of non-ASCII text can
// be where char is signed.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool colour(const std::string& s) {
    // The sizes count the '#': 7 is six digits and 9 is eight with alpha. The size test comes
    // first, so s[0] and begin() + 1 are valid on an empty text.
    return (s.size() == 7 || s.size() == 9) && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), hex_digit);
}

// "<scheme>://<authority>...": a scheme of the list, something after "://" that is not a path,
// and no white space or control character anywhere.
bool address(const std::string& s, const std::vector<std::string_view>& schemes) {
    const auto colon = s.find("://");
    if (colon == std::string::npos) return false;
    const std::string scheme = ascii_lower(s.substr(0, colon));
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
    const std::size_t host = colon + 3;
    if (host >= s.size() || s[host] == '/' || s[host] == '?' || s[host] == '#') return false;
    // Compared as unsigned, bytes of UTF-8 text from 0x80 up are not mistaken for control
    // characters; as negative chars they would fall below 0x20.
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// Both ends are included: 1 and 500 pass for display.font_size, 0 and 501 do not. NaN and the
// infinities never pass.
bool within(double value, const Setting& s) { return std::isfinite(value) && value >= s.min && value <= s.max; }

bool whole_within(const Json& value, const Setting& s) {
    if (value.is_number_integer()) return within(static_cast<double>(value.get<std::int64_t>()), s);
    if (value.is_number_unsigned()) return within(static_cast<double>(value.get<std::uint64_t>()), s);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A float counts as whole when it equals its own floor: 3.0 passes as 3, while 3.5 fails
        // because its floor is 3.
        return std::isfinite(d) && std::floor(d) == d && within(d, s);
    }
    return false;
}

bool device_index_text(const std::string& s) {
    const std::string digits = trim(s);
    // Nine digits at most keep the index below 10^9, which fits a 32-bit int. A sign, a decimal
    // point or an empty text is refused.
    return !digits.empty() && digits.size() <= 9 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each case tests the JSON type before reading the value, because get and get_ref throw on a
// mismatched type. JSON booleans are not numbers, so true is not taken as 1.
bool accepts(const Setting& s, const Json& value) {
    switch (s.kind) {
        case K::text: return value.is_string();
        case K::boolean: return value.is_boolean();
        case K::whole: return whole_within(value, s);
        case K::number: return value.is_number() && within(value.get<double>(), s);
        case K::choice:
            return value.is_string() &&
                   std::find(s.choices.begin(), s.choices.end(), value.get_ref<const std::string&>()) != s.choices.end();
        case K::colour: return value.is_string() && colour(value.get_ref<const std::string&>());
        case K::address: {
            if (!value.is_string()) return false;
            const auto& text = value.get_ref<const std::string&>();
            return (s.empty_allowed && text.empty()) || address(text, s.choices);
        }
        case K::input_device:
            if (value.is_string())
                return value.get_ref<const std::string&>() == "default" || device_index_text(value.get<std::string>());
            return value.is_number_integer() ? value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 1'000'000
                                             : value.is_number_unsigned() && value.get<std::uint64_t>() <= 1'000'000;
        case K::texts:
            // An empty list passes, since all_of holds for no elements; one element that is not a
            // string refuses the whole list.
            return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
        // Accepting here only means that this table has no objection; the value still needs the
        // check of its own module.
        case K::own_check: return true;
    }
    return false;
}

// The value at a dot path of a tree, if there is one.
const Json* stored_at(const Json& tree, const std::string& path) {
    // Descends one name per turn: "display.font_size" looks up "display", then "font_size" inside
    // it. Passing through a value that is not a map yields nullptr, whereas a stored null yields a
    // pointer to that null.
    const Json* node = &tree;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->is_object()) return nullptr;
        const auto it = node->find(name);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string::npos) return node;
        start = dot + 1;
    }
}

// {"display": {"font_size": 20}} becomes "display.font_size": 20, the same entry a dotted name at
// the top would make. When both forms appear, the later one replaces the value. Lists are copied
// whole, not entered.
void flatten(const Json& object, const std::string& prefix, Json& out) {
    for (const auto& [name, value] : object.items()) {
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        if (value.is_object()) flatten(value, path, out);
        else out[path] = value;
    }
}

std::string sections_list() {
    std::string out;
    for (const auto& section : sections()) out += (out.empty() ? "" : ", ") + std::string(section);
    return out;
}

}  // namespace

const std::vector<Setting>& settings() {
    // Built once, on the first call, and not changed afterwards, so the pointers find() hands out
    // stay valid for the life of the program.
    static const std::vector<Setting> table = build_table();
    return table;
}

const std::vector<std::string_view>& sections() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        // Keeps the first appearance of each section, so the order follows the table even if a
        // section's rows were not adjacent.
        for (const auto& s : settings())
            if (std::find(out.begin(), out.end(), section_of(s.key)) == out.end()) out.push_back(section_of(s.key));
        return out;
    }();
    return names;
}

const Setting* find(std::string_view key) {
    for (const auto& s : settings())
        if (s.key == key) return &s;
    return nullptr;
}

std::string quoted(const Json& value) {
    constexpr std::size_t kShown = 60;
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
    // and a refusal message would be lost to an exception.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A JSON text of 61 bytes is shown as its first 60 followed by "..."; one of exactly 60 is
    // shown whole.
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return text;
}

std::optional<std::string> fault(const Setting& setting, const Json& value) {
    if (accepts(setting, value)) return std::nullopt;
    // For display.font_size and 0 this reads "display.font_size takes a whole number from 1 to
    // 500, not 0".
    return std::string(setting.key) + " takes " + what_it_takes(setting) + ", not " + quoted(value);
}

std::optional<std::string> fault(std::string_view key, const Json& value) {
    const Setting* setting = find(key);
    return setting ? fault(*setting, value) : std::nullopt;
}

Json changed_values(const Json& update, const Json& current) {
    Json all = Json::object();
    // An update that is not an object leaves `all` empty, so the result is an empty object and not
    // an error.
    if (update.is_object()) flatten(update, "", all);
    Json changed = Json::object();
    for (const auto& [path, value] : all.items()) {
        const Json* stored = stored_at(current, path);
        // A path not stored yet counts as changed even when its value is null. JSON numbers
        // compare by value across types, so sending 3.0 over a stored 3 is no change.
        if (!stored || *stored != value) changed[path] = value;
    }
    return changed;
}

// Returns at the first refusal, so `unknown` then lists only the keys met before it and is
// complete only when `refusal` is empty.
UpdateCheck check_update(const Json& changed) {
    UpdateCheck check;
    for (const auto& [path, value] : changed.items()) {
        const auto dot = path.find('.');
        const std::string section = path.substr(0, dot);
        // This test precedes the one for a missing dot, so an unknown name without a dot is
        // reported as no section, while "display": 5 is told that it must be an object.
        if (std::find(sections().begin(), sections().end(), section) == sections().end()) {
            check.refusal = "'" + section + "' is not a settings section; the sections are " + sections_list();
            return check;
        }
        if (dot == std::string::npos) {
            check.refusal = section + " must be an object of settings";
            return check;
        }
        const auto next = path.find('.', dot + 1);
        // The key is the first two names of the path: "display.font_size.x" is looked up as
        // "display.font_size". The value then judged is an empty object, which no kind with a
        // check here accepts, so such a path is refused.
        const std::string key = path.substr(0, next);
        const Setting* setting = find(key);
        if (!setting) {
            // Several paths can share one key: "display.foo.a" and "display.foo.b" both give
            // "display.foo", which is listed once.
            if (std::find(check.unknown.begin(), check.unknown.end(), key) == check.unknown.end())
                check.unknown.push_back(key);
            continue;
        }
        // Skipped before the path length is looked at, so deeper paths under these keys pass here
        // too.
        if (setting->kind == K::own_check) continue;
        // A longer path would turn the setting into a section.
        const auto refused = next != std::string::npos ? fault(*setting, Json::object()) : fault(*setting, value);
        if (refused) {
            check.refusal = *refused;
            return check;
        }
    }
    return check;
}

// Call it only with at least one key; an empty list would still produce the sentence, with nothing
// after the colon.
std::string unknown_keys_sentence(const std::vector<std::string>& unknown) {
    std::string keys;
    for (std::size_t i = 0; i < unknown.size(); ++i) keys += (i ? ", " : "") + unknown[i];
    return "Kept, though this version reads no such setting: " + keys + ".";
}

}  // namespace qm::settings_catalogue
