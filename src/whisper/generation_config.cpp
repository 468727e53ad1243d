/*
 * Reads a model's generation settings from JSON and builds the token sequence that starts a
 * transcript. Special token ids missing from the JSON fall back to the tokenizer's, and a negative
 * id stands for a token that does not exist. A caller first asks whether the language must be
 * detected, then gets its token by detection or from language_token(), and hands that to
 * start_sequence(). JSON errors are rethrown as DecodingError with the name of their source.
 */
#include "whisper/generation_config.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// "models--openai--whisper-tiny/snapshots/<commit>" (the hub cache) names its repository.
std::string name_of_folder(const fs::path& folder) {
    const fs::path clean = folder.lexically_normal();
    // A trailing slash leaves an empty filename after normalising, so "a/b/" steps up to "a/b".
    const fs::path dir = clean.has_filename() ? clean : clean.parent_path();
    const std::string repo = dir.parent_path().parent_path().filename().string();
    if (dir.parent_path().filename() == "snapshots" && repo.starts_with("models--")) {
        // Drops the 8 characters of "models--" and turns the first "--" left into a slash:
        // "org--my--model" becomes "org/my--model".
        const std::string name = repo.substr(8);
        const auto sep = name.find("--");
        return sep == std::string::npos ? name : name.substr(0, sep) + "/" + name.substr(sep + 2);
    }
    return dir.filename().string();
}

std::string strip_brackets(const std::string& token) {
    // "<|en|>" becomes "en"; the length test leaves a bare "<||>" as it is.
    if (token.size() > 4 && token.starts_with("<|") && token.ends_with("|>")) {
        return token.substr(2, token.size() - 4);
    }
    return token;
}

int int_or(const json& doc, const char* key, int fallback) {
    const auto it = doc.find(key);
    // An explicit null counts as missing. A value such as a string throws json::exception, which
    // parse() turns into a DecodingError.
    if (it == doc.end() || it->is_null()) return fallback;
    // eos_token_id may be a list; its first entry ends a transcript.
    if (it->is_array()) return it->empty() ? fallback : it->at(0).get<int>();
    return it->get<int>();
}

std::vector<int> ids_or_empty(const json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    return it->get<std::vector<int>>();
}

std::string english_only_message(const GenerationConfig& config, const std::string& what) {
    return config.model_name + " is an English-only model; it cannot " + what +
           ". Choose a multilingual model (such as \"base\" instead of \"base.en\") for that.";
}

}  // namespace

GenerationConfig GenerationConfig::load(const fs::path& folder, const Tokenizer& tokenizer) {
    const fs::path file = folder / "generation_config.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DecodingError("the model folder has no generation_config.json (looked in " + folder.string() + ")");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), tokenizer, file.string(), name_of_folder(folder));
}

GenerationConfig GenerationConfig::parse(std::string_view json_text, const Tokenizer& tokenizer,
                                         const std::string& source, std::string model_name) {
    GenerationConfig c;
    c.model_name = std::move(model_name);
    const SpecialTokens& s = tokenizer.special();
    try {
        const json doc = json::parse(json_text);
        if (!doc.is_object()) throw DecodingError(source + " is not a JSON object");
        c.decoder_start_token_id = int_or(doc, "decoder_start_token_id", s.start_of_transcript);
        c.eos_token_id = int_or(doc, "eos_token_id", s.end_of_text);
        c.no_timestamps_token_id = int_or(doc, "no_timestamps_token_id", s.no_timestamps);
        c.prev_sot_token_id = int_or(doc, "prev_sot_token_id", s.start_of_prev);
        c.suppress_tokens = ids_or_empty(doc, "suppress_tokens");
        c.begin_suppress_tokens = ids_or_empty(doc, "begin_suppress_tokens");
        c.max_length = int_or(doc, "max_length", c.max_length);
        if (const auto it = doc.find("lang_to_id"); it != doc.end() && it->is_object()) {
            // Keys lose their brackets so that plain codes can be looked up; language_token()
            // strips its argument in the same way.
            for (const auto& [token, id] : it->items()) c.lang_to_id[strip_brackets(token)] = id.get<int>();
        }
        if (const auto it = doc.find("task_to_id"); it != doc.end() && it->is_object()) {
            for (const auto& [task, id] : it->items()) c.task_to_id[task] = id.get<int>();
        }
        // Must come after lang_to_id is filled: when the flag is missing, having languages is what
        // makes a model multilingual.
        c.is_multilingual = doc.value("is_multilingual", !c.lang_to_id.empty());
    } catch (const json::exception& e) {
        throw DecodingError(source + " is not a valid generation config: " + e.what());
    }
    // Task ids from the JSON win and the tokenizer fills in those it lacks. A task unknown to both
    // stays out of the map, and start_sequence() then rejects it.
    if (c.is_multilingual) {
        if (c.lang_to_id.empty()) throw DecodingError(source + " is multilingual but has no lang_to_id");
        if (!c.task_to_id.contains("transcribe") && s.transcribe >= 0) c.task_to_id["transcribe"] = s.transcribe;
        if (!c.task_to_id.contains("translate") && s.translate >= 0) c.task_to_id["translate"] = s.translate;
    }
    c.no_speech_token_id = s.no_speech;
    c.timestamp_begin = s.timestamp_begin;
    // Other ids may stay negative here; start_sequence(), for instance, leaves out a missing
    // no-timestamps token.
    if (c.decoder_start_token_id < 0 || c.eos_token_id < 0) {
        throw DecodingError(source + " and the tokenizer name no start or end token");
    }
    return c;
}

bool wants_language_detection(const GenerationConfig& config, std::string_view language) {
    return config.is_multilingual && (language.empty() || language == "auto");
}

// Returns -1 for an English-only model, whose start sequence has no language token. On a
// multilingual model an empty or "auto" language is looked up like any code and normally throws,
// so ask wants_language_detection() first.
int language_token(const GenerationConfig& config, std::string_view language) {
    const std::string code = strip_brackets(std::string(language));
    if (!config.is_multilingual) {
        if (code.empty() || code == "auto" || code == "en") return -1;
        throw DecodingError(english_only_message(config, "transcribe \"" + code + "\""));
    }
    if (const auto it = config.lang_to_id.find(code); it != config.lang_to_id.end()) return it->second;
    throw DecodingError("unknown language \"" + code + "\": " + config.model_name +
                        " takes a language code such as \"en\", \"de\" or \"fr\", or \"auto\"");
}

// The order is start, language, task, no-timestamps. Ids 1, 2, 3 and 4 give {1, 2, 3, 4} for a
// multilingual model and {1, 4} for an English-only one, which ignores language_token.
std::vector<int> start_sequence(const GenerationConfig& config, int language_token, std::string_view task) {
    std::vector<int> tokens{config.decoder_start_token_id};
    if (config.is_multilingual) {
        if (language_token < 0) throw DecodingError("a multilingual model needs a language token");
        const auto it = config.task_to_id.find(std::string(task));
        if (it == config.task_to_id.end()) {
            throw DecodingError("unknown task \"" + std::string(task) + "\": use \"transcribe\" or \"translate\"");
        }
        tokens.push_back(language_token);
        tokens.push_back(it->second);
    } else if (task != "transcribe") {
        // "translate" is a real task that this kind of model lacks, so it gets a message that says
        // so instead of "unknown task".
        throw DecodingError(task == "translate" ? english_only_message(config, "translate")
                                                : "unknown task \"" + std::string(task) + "\": use \"transcribe\"");
    }
    if (config.no_timestamps_token_id >= 0) tokens.push_back(config.no_timestamps_token_id);
    return tokens;
}

}  // namespace qm::whisper
