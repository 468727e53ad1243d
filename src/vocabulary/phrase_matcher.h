#pragma once

#include "vocabulary/caption_tokens.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::vocabulary {

// A trie over the tokens of a set of phrases (case-folded words, and the gaps between them),
// built once; finds their whole-word occurrences in a text, leftmost first and, of those
// starting at one token, the longest. Words and gaps are numbered when the phrases are added,
// so a caption costs one lookup per word and integer steps through the trie.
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
    bool empty() const { return payloads_.size() == 1; }

    // Non-overlapping matches in text order.
    std::vector<Match> find_all(const TokenizedText& text) const;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::uint32_t kStart = 0;  // the "gap" before a phrase's first word

    static std::uint64_t edge(std::uint32_t node, std::uint32_t gap, std::uint32_t word) {
        return (std::uint64_t{node} << 40) | (std::uint64_t{gap} << 20) | word;
    }
    static std::uint32_t intern(std::unordered_map<std::string, std::uint32_t>& ids, std::string key,
                                std::uint32_t first);
    static std::uint32_t id_of(const std::unordered_map<std::string, std::uint32_t>& ids, const std::string& key);
    std::int64_t longest_from(const TokenizedText& text, const std::vector<std::uint32_t>& words,
                              std::size_t first, std::size_t& last) const;

    std::unordered_map<std::string, std::uint32_t> words_;
    std::unordered_map<std::string, std::uint32_t> gaps_;  // ids from 1: 0 is kStart
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<std::int64_t> payloads_ = std::vector<std::int64_t>(1, -1);  // by node; [0] the root
    std::vector<std::uint32_t> children_ = std::vector<std::uint32_t>(1, 0);
};

}  // namespace qm::vocabulary
