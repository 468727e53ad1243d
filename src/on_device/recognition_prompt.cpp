/*
 * Builds the prompt for a recognition pass and, after the pass, removes words already delivered.
 * Both deal with an utterance committed in pieces: the committed words steer the next pass and
 * then serve to find the repeats.
 */
#include "on_device/recognition_prompt.h"

#include "on_device/text_words.h"

#include <algorithm>

namespace qm::on_device {
namespace {

constexpr std::size_t kCommittedWords = 40;  // the prompt is a small part of the 448 tokens

}  // namespace

std::string recognition_prompt(const std::string& initial_prompt, const std::vector<std::string>& terms,
                               const std::string& committed) {
    std::string prompt = initial_prompt;
    std::string glossary;
    for (const auto& term : terms) {
        if (term.empty()) continue;
        if (!glossary.empty()) glossary += ", ";
        glossary += term;
    }
    if (!glossary.empty()) {
        if (!prompt.empty()) prompt += ' ';
        prompt += glossary + '.';
    }
    if (!committed.empty()) {
        const auto words = split_words(committed);
        // Only the last 40 words are kept: of 100 committed words, from is 60.
        const std::size_t from = words.size() > kCommittedWords ? words.size() - kCommittedWords : 0;
        if (!prompt.empty()) prompt += ' ';
        prompt += join_words(words, from, words.size());
    }
    return prompt;
}

std::vector<std::string> strip_overlap(const std::vector<std::string>& committed,
                                       const std::vector<std::string>& words) {
    const std::size_t most = std::min(committed.size(), words.size());
    // Longest run first: with "a b c" committed and "b c d" heard, k = 3 fails and k = 2 matches,
    // leaving "d".
    for (std::size_t k = most; k > 0; --k) {
        bool same = true;
        for (std::size_t i = 0; i < k && same; ++i) {
            same = comparable(committed[committed.size() - k + i]) == comparable(words[i]);
        }
        if (same) return {words.begin() + static_cast<std::ptrdiff_t>(k), words.end()};
    }
    return words;
}

}  // namespace qm::on_device
