#include "vocabulary/phrase_matcher.h"

namespace qm::vocabulary {

bool PhraseMatcher::add(std::string_view phrase, std::size_t payload) {
    const TokenizedText tokens = tokenize(phrase);
    if (tokens.tokens.empty()) return false;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
        const std::string& key = i == 0 ? tokens.tokens[0].key : tokens.step(i);
        const auto found = nodes_[node].next.find(key);
        if (found != nodes_[node].next.end()) {
            node = found->second;
            continue;
        }
        const auto child = static_cast<std::uint32_t>(nodes_.size());
        nodes_[node].next.emplace(key, child);
        nodes_.emplace_back();
        node = child;
    }
    if (nodes_[node].payload < 0) nodes_[node].payload = static_cast<std::int64_t>(payload);
    return true;
}

std::int64_t PhraseMatcher::longest_from(const TokenizedText& text, std::size_t first,
                                         std::size_t& last) const {
    const auto& root = nodes_[0].next;
    auto found = root.find(text.tokens[first].key);
    if (found == root.end()) return -1;
    std::int64_t best = -1;
    std::uint32_t node = found->second;
    for (std::size_t i = first;;) {
        if (nodes_[node].payload >= 0) {
            best = nodes_[node].payload;
            last = i;
        }
        if (++i >= text.tokens.size() || nodes_[node].next.empty()) break;
        found = nodes_[node].next.find(text.step(i));
        if (found == nodes_[node].next.end()) break;
        node = found->second;
    }
    return best;
}

std::vector<PhraseMatcher::Match> PhraseMatcher::find_all(const TokenizedText& text) const {
    std::vector<Match> matches;
    if (empty()) return matches;
    for (std::size_t i = 0; i < text.tokens.size(); ++i) {
        std::size_t last = i;
        const std::int64_t payload = longest_from(text, i, last);
        if (payload < 0) continue;
        matches.push_back(Match{i, last, static_cast<std::size_t>(payload)});
        i = last;
    }
    return matches;
}

}  // namespace qm::vocabulary
