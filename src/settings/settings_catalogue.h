#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every setting the program knows: its key, what it takes, and the check of a settings update
// against that. The vocabulary and translation settings are listed here as known but keep
// checks of their own (their modules), and whether an audio device index exists is the
// controller's to say.
namespace qm::settings_catalogue {

using Json = nlohmann::ordered_json;

enum class Kind {
    text,
    boolean,
    whole,         // a whole number within [min, max]; 3.0 counts as 3
    number,        // any number within [min, max]
    choice,        // one of `choices`
    colour,        // #RRGGBB or #RRGGBBAA
    address,       // a URL with one of `choices` as its scheme; empty when `empty_allowed`
    input_device,  // "default", or a device index as a whole number (or its digits as text)
    texts,         // a list of texts
    own_check,     // checked by its own module
};

struct Setting {
    std::string_view key;  // "display.font_size"
    Kind kind;
    double min = 0;
    double max = 0;
    std::vector<std::string_view> choices{};
    bool empty_allowed = false;
};

// The whole table, section by section.
const std::vector<Setting>& settings();
// The sections, in the catalogue's order.
const std::vector<std::string_view>& sections();

const Setting* find(std::string_view key);

// What is wrong with `value` for the setting: a sentence naming the key and what it takes.
std::optional<std::string> fault(const Setting& setting, const Json& value);
// The same by key; nothing for a key outside the catalogue or one with its own check.
std::optional<std::string> fault(std::string_view key, const Json& value);

// The values an update would write, by dot path (nested objects and dotted names alike; an
// object without members writes nothing), leaving out every value equal to the one already
// stored there: a front end that sends the whole tree back rewrites what is there.
Json changed_values(const Json& update, const Json& current);

struct UpdateCheck {
    std::optional<std::string> refusal;  // the `detail` of a 422 answer
    std::vector<std::string> unknown;    // keys of known sections that no part reads, kept
};
// `changed` as changed_values gives it. Refused: a section outside the catalogue, a section
// written as a value, a known key with a value of the wrong type or range, or a known key
// written as a section.
UpdateCheck check_update(const Json& changed);

// The sentence that names the unknown keys, for the answer's message.
std::string unknown_keys_sentence(const std::vector<std::string>& unknown);

// A value quoted in a message: its JSON, cut when long.
std::string quoted(const Json& value);

}  // namespace qm::settings_catalogue
