/*
 * Checks vocabulary settings against their types and limits, copies accepted values into typed
 * settings and describes the limits as a JSON schema. Shared per-key checks serve two paths of
 * different strictness: check_update() walks an incoming update and returns the first fault, while
 * read_settings() goes through a section key by key and turns each fault into a warning. A check
 * has to pass before its value is converted, because the conversions expect the types it has
 * established.
 */
#include "vocabulary/vocabulary_settings.h"

#include "vocabulary/unicode_text.h"

#include <string_view>

namespace qm::vocabulary {
namespace {

using Fault = std::optional<std::string>;

constexpr std::string_view kSection = "vocabulary";

const std::string kTermsType = "vocabulary.terms must be a list of texts";
const std::string kReplacementsType =
    "vocabulary.replacements must be a list of objects with the texts find and replace";
const std::string kFilterType = "vocabulary.filter must be one of \"off\", \"mask\" or \"remove\"";
const std::string kBlockedType = "vocabulary.blocked must be a list of texts";

// Characters that show nothing on their own: joiners, direction marks, soft hyphens,
// variation selectors and tags.
bool invisible(char32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Nothing a caption could show or match: white space, invisible characters, marks alone.
bool blank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        const CharKind kind = char_kind(c);
        if (kind != CharKind::space && kind != CharKind::mark && !invisible(c)) return false;
    }
    return true;
}

// A control character (C0, DEL, C1) has no place in a caption or a recogniser's term.
bool has_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        // Tab and line feed are refused too. The test needs decoded code points: É is the bytes C3
        // 89, and a test on bytes would take 0x89 for a C1 control.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

bool list_of_texts(const Json& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
        if (!item.is_string()) return false;
    }
    return true;
}

Fault check_terms(const Json& value) {
    // Has to come first, since get_ref below throws on an item that is not a string.
    if (!list_of_texts(value)) return kTermsType;
    if (value.size() > kMaxTerms) {
        return "vocabulary.terms holds more than " + std::to_string(kMaxTerms) + " terms";
    }
    std::size_t total = 0;
    for (const auto& term : value) {
        const auto& text = term.get_ref<const std::string&>();
        if (blank(text)) return std::string("vocabulary.terms holds an empty term");
        if (has_control(text)) return std::string("vocabulary.terms holds a term with a control character");
        const auto length = code_point_count(text);
        if (length > kMaxTermCharacters) {
            return "vocabulary.terms holds a term longer than " + std::to_string(kMaxTermCharacters) +
                   " characters";
        }
        // Adds code points, not bytes: a precomposed é weighs 1 although it takes two bytes. The
        // sum is tested after the loop, so a fault in a single term is reported before an
        // excessive total.
        total += length;
    }
    if (total > kMaxTermsCharacters) {
        return "vocabulary.terms holds more than " + std::to_string(kMaxTermsCharacters) +
               " characters in all";
    }
    return std::nullopt;
}

// Checks the shape of the entries first, then their number, then their contents. The last pass
// relies on the first, since operator[] on a const object requires the key to exist and get_ref
// requires a string. A malformed entry is therefore reported ahead of a list that is too long.
Fault check_replacements(const Json& value) {
    if (!value.is_array()) return kReplacementsType;
    for (const auto& entry : value) {
        if (!entry.is_object()) return kReplacementsType;
        const auto find = entry.find("find");
        const auto replace = entry.find("replace");
        if (find == entry.end() || replace == entry.end() || !find->is_string() || !replace->is_string()) {
            return kReplacementsType;
        }
        for (const auto& [member, unused] : entry.items()) {
            // An extra member is refused by name instead of being dropped silently; dump() puts
            // the name in quotes and escapes it.
            if (member != "find" && member != "replace")
                return "vocabulary.replacements holds an object with a member other than find and replace: " +
                       Json(member).dump();
        }
    }
    if (value.size() > kMaxEntries) {
        return "vocabulary.replacements holds more than " + std::to_string(kMaxEntries) + " entries";
    }
    for (const auto& entry : value) {
        const auto& find = entry["find"].get_ref<const std::string&>();
        const auto& replace = entry["replace"].get_ref<const std::string&>();
        // Only find is tested for blankness: an empty replace is valid and deletes the matched
        // words.
        if (blank(find)) return std::string("vocabulary.replacements holds an empty find");
        if (has_control(find) || has_control(replace))
            return std::string("vocabulary.replacements holds a find or replace with a control character");
        if (code_point_count(find) > kMaxEntryCharacters ||
            code_point_count(entry["replace"].get_ref<const std::string&>()) > kMaxEntryCharacters) {
            return "vocabulary.replacements holds a find or replace longer than " +
                   std::to_string(kMaxEntryCharacters) + " characters";
        }
    }
    return std::nullopt;
}

// The comparison is exact and case-sensitive, so "Mask" gives nullopt, as does a value that is not
// a string.
std::optional<FilterMode> filter_mode(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "off") return FilterMode::off;
    if (text == "mask") return FilterMode::mask;
    if (text == "remove") return FilterMode::remove;
    return std::nullopt;
}

Fault check_filter(const Json& value) {
    if (!filter_mode(value)) return kFilterType;
    return std::nullopt;
}

// Tests type, then count, then each entry, and stops at the first fault. The filter mode plays no
// part, so a bad list is refused even while the filter is off.
Fault check_blocked(const Json& value) {
    if (!list_of_texts(value)) return kBlockedType;
    if (value.size() > kMaxEntries) {
        return "vocabulary.blocked holds more than " + std::to_string(kMaxEntries) + " entries";
    }
    for (const auto& entry : value) {
        const auto& text = entry.get_ref<const std::string&>();
        if (blank(text)) return std::string("vocabulary.blocked holds an empty entry");
        if (has_control(text)) return std::string("vocabulary.blocked holds an entry with a control character");
        if (code_point_count(text) > kMaxEntryCharacters) {
            return "vocabulary.blocked holds an entry longer than " + std::to_string(kMaxEntryCharacters) +
                   " characters";
        }
    }
    return std::nullopt;
}

// The fault of writing `value` at `path` (a dot path of the update), for the vocabulary keys.
Fault check_entry(const std::string& path, const Json& value) {
    // Only a value that is not an object arrives with this path, since check_object() descends
    // into objects; "vocabulary": null is refused here.
    if (path == kSection) return std::string("vocabulary must be an object of settings");
    // The length test guards the index into path, and the dot keeps out names that merely share
    // the prefix: "vocabularyx.terms" belongs to another section and gets no fault.
    if (path.size() <= kSection.size() || path.compare(0, kSection.size(), kSection) != 0 ||
        path[kSection.size()] != '.') {
        return std::nullopt;
    }
    const std::string rest = path.substr(kSection.size() + 1);
    const auto dot = rest.find('.');
    // For "terms.x" the name is "terms" and the path is deeper; without a dot, find() gives npos
    // and substr() takes the whole rest.
    const std::string name = rest.substr(0, dot);
    // A longer path would turn the setting into a section.
    const bool deeper = dot != std::string::npos;
    if (name == "terms") return deeper ? Fault(kTermsType) : check_terms(value);
    if (name == "replacements") return deeper ? Fault(kReplacementsType) : check_replacements(value);
    if (name == "filter") return deeper ? Fault(kFilterType) : check_filter(value);
    if (name == "blocked") return deeper ? Fault(kBlockedType) : check_blocked(value);
    // Other names under the section pass without a message, so a new setting needs its own line
    // above or its values go in unchecked.
    return std::nullopt;
}

// Walks the update as the settings write does: depth first, nested objects and dotted names
// naming the same paths.
Fault check_object(const Json& object, const std::string& prefix) {
    for (const auto& [name, value] : object.items()) {
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        // {"vocabulary": {"filter": "mask"}} and {"vocabulary.filter": "mask"} both reach
        // check_entry() with the path "vocabulary.filter". An array is not an object, so a list
        // arrives there whole.
        Fault fault = value.is_object() ? check_object(value, path) : check_entry(path, value);
        if (fault) return fault;
    }
    return std::nullopt;
}

// Expects a value that passed list_of_texts(); get<std::string>() throws on another type.
std::vector<std::string> texts_of(const Json& value) {
    std::vector<std::string> texts;
    for (const auto& item : value) texts.push_back(item.get<std::string>());
    return texts;
}

// Only records the warning; the default holds because the caller leaves the setting's field
// untouched.
void ignore(ReadSettings& read, const std::string& fault) {
    read.warnings.push_back("Warning: Invalid setting ignored, its default applies: " + fault);
}

}  // namespace

const char* filter_name(FilterMode mode) {
    switch (mode) {
        case FilterMode::off: return "off";
        case FilterMode::mask: return "mask";
        case FilterMode::remove: return "remove";
    }
    return "off";
}

std::optional<std::string> check_update(const Json& update) {
    // An update that is not an object names no paths, so these checks find nothing to refuse.
    if (!update.is_object()) return std::nullopt;
    return check_object(update, "");
}

// Takes the vocabulary section itself, not the whole settings tree, and judges each key alone: a
// bad filter leaves valid terms in force. Within a key it is all or nothing, so one blank term
// among ten costs the whole list and adds one warning.
ReadSettings read_settings(const Json& section) {
    ReadSettings read;
    // A null section means nothing is set: the defaults apply without a warning.
    if (section.is_null()) return read;
    if (!section.is_object()) {
        ignore(read, "vocabulary must be an object of settings");
        return read;
    }
    auto& settings = read.settings;
    if (const auto terms = section.find("terms"); terms != section.end()) {
        if (const auto fault = check_terms(*terms)) ignore(read, *fault);
        else settings.terms = texts_of(*terms);
    }
    if (const auto replacements = section.find("replacements"); replacements != section.end()) {
        if (const auto fault = check_replacements(*replacements)) {
            ignore(read, *fault);
        } else {
            for (const auto& entry : *replacements) {
                settings.replacements.push_back({entry["find"].get<std::string>(), entry["replace"].get<std::string>()});
            }
        }
    }
    // Of the booleans only false stands for a mode; true goes on to filter_mode(), which takes
    // texts alone, and ends in a warning.
    if (const auto filter = section.find("filter"); filter != section.end()) {
        // YAML reads an unquoted off as false: a hand-written `filter: off` means "off".
        if (filter->is_boolean() && !filter->get<bool>()) settings.filter = FilterMode::off;
        else if (const auto mode = filter_mode(*filter)) settings.filter = *mode;
        else ignore(read, kFilterType);
    }
    if (const auto blocked = section.find("blocked"); blocked != section.end()) {
        if (const auto fault = check_blocked(*blocked)) ignore(read, *fault);
        else settings.blocked = texts_of(*blocked);
    }
    return read;
}

// Describes what the checks enforce, so a changed rule has to be changed in both places; the
// numeric limits follow through the shared constants. The total length of all terms appears only
// in a description, and the ban on control characters not at all.
Json settings_schema() {
    const auto text = [](std::size_t max_length) {
        return Json{{"type", "string"}, {"maxLength", max_length}};
    };
    Json replacement{
        {"type", "object"},
        {"required", Json::array({"find", "replace"})},
        {"properties",
         Json{{"find", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxEntryCharacters},
                            {"description", "Words or a phrase, matched whole and regardless of case; not blank"}}},
              {"replace", Json{{"type", "string"}, {"maxLength", kMaxEntryCharacters},
                               {"description", "Shown instead; empty deletes the words"}}}}}};
    // Nested braces become an object when each element is a pair starting with a text, and an
    // array otherwise. Json::array() makes the lists explicit, which matters most for the empty
    // defaults, as empty braces would not give an empty list.
    return Json{
        {"type", "object"},
        {"description",
         "Vocabulary, replacements and the word filter. Checked when set: a value of the wrong type "
         "or over a limit answers 422 with a detail naming the setting, and nothing of the update is saved."},
        {"properties",
         Json{{"terms", Json{{"type", "array"},
                             {"items", text(kMaxTermCharacters)},
                             {"maxItems", kMaxTerms},
                             {"default", Json::array()},
                             {"description",
                              "Words and phrases the recogniser should prefer (own key only: keyterm on "
                              "nova-3 models, keywords on other Deepgram models, none for whisper); at most " +
                                  std::to_string(kMaxTermsCharacters) + " characters in all"}}},
              {"replacements", Json{{"type", "array"},
                                    {"items", replacement},
                                    {"maxItems", kMaxEntries},
                                    {"default", Json::array()},
                                    {"description",
                                     "Applied to every preview and final, leftmost and longest first, never "
                                     "inside replaced text"}}},
              {"filter", Json{{"type", "string"},
                              {"enum", Json::array({"off", "mask", "remove"})},
                              {"default", "off"},
                              {"description",
                               "What happens to blocked words: nothing, each letter shown as *, or dropped"}}},
              {"blocked", Json{{"type", "array"},
                               {"items", text(kMaxEntryCharacters)},
                               {"maxItems", kMaxEntries},
                               {"default", Json::array()},
                               {"description", "Words and phrases the filter masks or removes"}}}}}};
}

}  // namespace qm::vocabulary
