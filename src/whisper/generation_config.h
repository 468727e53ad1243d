#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::whisper {

class Tokenizer;

// A generation setting that is missing or wrong, or a request the model cannot serve
// (an English-only model asked for another language, an unknown language); what() is
// worded for the user.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The model's generation_config.json, with the tokenizer's ids filling what older files lack.
struct GenerationConfig {
    std::string model_name;  // for messages: "openai/whisper-tiny" or the folder's name
    int decoder_start_token_id = -1;
    int eos_token_id = -1;
    int no_timestamps_token_id = -1;
    int prev_sot_token_id = -1;
    int no_speech_token_id = -1;  // -1 when the vocabulary has none
    int timestamp_begin = -1;     // the first timestamp id, -1 when there are none
    std::vector<int> suppress_tokens;
    std::vector<int> begin_suppress_tokens;
    std::map<std::string, int> lang_to_id;  // language code ("en") → its token
    std::map<std::string, int> task_to_id;  // "transcribe", "translate" → their tokens
    bool is_multilingual = false;
    int max_length = 448;

    // Reads `folder`/generation_config.json. Throws DecodingError.
    static GenerationConfig load(const std::filesystem::path& folder, const Tokenizer& tokenizer);
    // The same from the file's text; `source` names it in errors.
    static GenerationConfig parse(std::string_view json_text, const Tokenizer& tokenizer,
                                  const std::string& source, std::string model_name);
};

// The language token for `language` (a code such as "en", or "<|en|>"); -1 for an
// English-only model asked for English. Throws DecodingError for an English-only model
// asked for another language ("... is an English-only model; ...") or an unknown code.
// "auto" is not a language: detect it first (language_detection.h).
int language_token(const GenerationConfig& config, std::string_view language);

// Whether `language` asks for detection: "auto" (or empty) on a multilingual model.
bool wants_language_detection(const GenerationConfig& config, std::string_view language);

// The decoder's start: start of transcript, language, task, no timestamps for a
// multilingual model; start of transcript and no timestamps for an English-only one.
// `task` is "transcribe" or "translate" (refused by English-only models). Throws DecodingError.
std::vector<int> start_sequence(const GenerationConfig& config, int language_token, std::string_view task);

}  // namespace qm::whisper
