#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace qm::whisper {

struct GenerationConfig;
class Tokenizer;

// What the decoder starts from for one window.
struct DecoderPrefix {
    std::vector<int> tokens;
    int sot_index = 0;  // where the start sequence begins
};

// The tokens of an initial prompt: the text trimmed, with one leading space, as the model
// saw text before a transcript in training.
std::vector<int> prompt_tokens(const Tokenizer& tokenizer, std::string_view text);

// <|startofprev|> and the prompt's last (max_length / 2 - 1) tokens, when there is a
// prompt, then the start sequence.
DecoderPrefix build_prefix(std::span<const int> prompt, std::span<const int> start, const GenerationConfig& config,
                           int max_length);

}  // namespace qm::whisper
