#pragma once

#include "vocabulary/caption_tokens.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::vocabulary {

// A trie over the tokens of a set of phrases (case-folded words, with the gaps between
// them), built once; finds their whole-word occurrences in a text, leftmost first and, of
// those starting at one token, the longest.
class PhraseMatcher {
public:
    struct Match {
        std::size_t first = 0;  // tokens of the text, inclusive
        std::size_t last = 0;
        std::size_t payload = 0;
    };

    // Adds a phrase with the caller's payload; false when it holds no token (only spaces or
    // punctuation). A phrase already added keeps its first payload.
    bool add(std::string_view phrase, std::size_t payload);
    bool empty() const { return nodes_.size() == 1; }

    // Non-overlapping matches in text order.
    std::vector<Match> find_all(const TokenizedText& text) const;

private:
    struct Node {
        std::unordered_map<std::string, std::uint32_t> next;
        std::int64_t payload = -1;
    };
    std::int64_t longest_from(const TokenizedText& text, std::size_t first, std::size_t& last) const;

    std::vector<Node> nodes_ = std::vector<Node>(1);  // [0] is the root, keyed by the first token
};

}  // namespace qm::vocabulary
