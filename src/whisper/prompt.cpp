/*
 * Builds the tokens a decoder starts from: an optional prompt, cut to fit, followed by the start
 * sequence. A blank prompt encodes to nothing, and the prefix then holds the start sequence alone.
 */
#include "whisper/prompt.h"

#include <algorithm>

#include "whisper/generation_config.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A non-blank exists here, so the search from the end finds one too: "\thi\n" has first 1 and
    // last 2, a length of 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::vector<int> prompt_tokens(const Tokenizer& tokenizer, std::string_view text) {
    const std::string_view body = trim(text);
    if (body.empty()) return {};
    std::string spaced = " ";
    spaced += body;
    return tokenizer.encode(spaced);
}

DecoderPrefix build_prefix(std::span<const int> prompt, std::span<const int> start, const GenerationConfig& config,
                           int max_length) {
    DecoderPrefix prefix;
    // A max_length of 448 keeps 223 prompt tokens. The clamp at 0 stops a tiny max_length from
    // wrapping to a huge unsigned count.
    const std::size_t keep = static_cast<std::size_t>(std::max(0, max_length / 2 - 1));
    // A negative marker id drops the whole prompt, not just the marker.
    if (!prompt.empty() && config.prev_sot_token_id >= 0 && keep > 0) {
        const auto tail = prompt.size() > keep ? prompt.subspan(prompt.size() - keep) : prompt;
        prefix.tokens.push_back(config.prev_sot_token_id);
        prefix.tokens.insert(prefix.tokens.end(), tail.begin(), tail.end());
    }
    // Taken before the start sequence is appended: 0 without a prompt, 224 after the marker and
    // 223 prompt tokens.
    prefix.sot_index = static_cast<int>(prefix.tokens.size());
    prefix.tokens.insert(prefix.tokens.end(), start.begin(), start.end());
    return prefix;
}

}  // namespace qm::whisper
