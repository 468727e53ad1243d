/*
 * Turns phrases into a trie kept in hash maps and walks a tokenized text through it. add() numbers
 * words and gaps and grows the trie; find_all() maps the text's words to the same numbers and has
 * longest_from() try each known word as a start. Searching hands out no numbers, so a word that no
 * phrase holds comes out as kNone.
 */
#include "vocabulary/phrase_matcher.h"

#include <stdexcept>

namespace qm::vocabulary {

std::uint32_t PhraseMatcher::intern(std::unordered_map<std::string, std::uint32_t>& ids, std::string key,
                                    std::uint32_t first) {
    const auto next = static_cast<std::uint32_t>(ids.size()) + first;
    // Both fit 20 bits of an edge: the settings bound the rules far below that.
    if (next >= (1u << 20)) throw std::length_error("too many distinct words in the caption rules");
    // emplace() does not overwrite, so a key already present keeps its first number and `next`
    // goes unused.
    return ids.emplace(std::move(key), next).first->second;
}

std::uint32_t PhraseMatcher::id_of(const std::unordered_map<std::string, std::uint32_t>& ids,
                                   const std::string& key) {
    const auto found = ids.find(key);
    return found == ids.end() ? kNone : found->second;
}

bool PhraseMatcher::add(std::string_view phrase, std::size_t payload) {
    const TokenizedText tokens = tokenize(phrase);
    if (tokens.tokens.empty()) return false;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
        const std::uint32_t gap = i == 0 ? kStart : intern(gaps_, tokens.gap_key(i), 1);
        const std::uint32_t word = intern(words_, tokens.tokens[i].key, 0);
        // The new node's number is the present size of payloads_, which is its index once the
        // push_backs below have run. payloads_ and children_ must therefore grow together.
        const auto [at, added] = edges_.emplace(edge(node, gap, word), static_cast<std::uint32_t>(payloads_.size()));
        if (added) {
            ++children_[node];
            payloads_.push_back(-1);
            children_.push_back(0);
        }
        node = at->second;
    }
    if (payloads_[node] < 0) payloads_[node] = static_cast<std::int64_t>(payload);
    return true;
}

std::int64_t PhraseMatcher::longest_from(const TokenizedText& text, const std::vector<std::uint32_t>& words,
                                         std::size_t first, std::size_t& last) const {
    auto found = edges_.find(edge(0, kStart, words[first]));
    if (found == edges_.end()) return -1;
    std::int64_t best = -1;
    std::uint32_t node = found->second;
    for (std::size_t i = first;;) {
        // With "new york" and "new york city" added, the text "new york cat" records "new york"
        // here, stops at "cat" and still returns the recorded match.
        if (payloads_[node] >= 0) {
            best = payloads_[node];
            last = i;
        }
        // kNone must not reach edge(): its 32 bits would spill over the fields of gap and node. A
        // node without children ends the walk before a gap key is built for nothing.
        if (++i >= words.size() || children_[node] == 0 || words[i] == kNone) break;
        const std::uint32_t gap = id_of(gaps_, text.gap_key(i));
        if (gap == kNone) break;
        found = edges_.find(edge(node, gap, words[i]));
        if (found == edges_.end()) break;
        node = found->second;
    }
    return best;
}

std::vector<PhraseMatcher::Match> PhraseMatcher::find_all(const TokenizedText& text) const {
    std::vector<Match> matches;
    if (empty()) return matches;
    std::vector<std::uint32_t> words;
    words.reserve(text.tokens.size());
    for (const auto& token : text.tokens) words.push_back(id_of(words_, token.key));
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == kNone) continue;
        std::size_t last = i;
        const std::int64_t payload = longest_from(text, words, i, last);
        if (payload < 0) continue;
        matches.push_back(Match{i, last, static_cast<std::size_t>(payload)});
        // The loop's ++i then goes on with the token after the match, so matches cannot overlap.
        i = last;
    }
    return matches;
}

}  // namespace qm::vocabulary
