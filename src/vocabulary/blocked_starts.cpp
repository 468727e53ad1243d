/*
 * Keeps the beginnings of blocked entries in two lists, one of first words and one of leading
 * letters, chosen by the kind of an entry's first token. After all add() calls, seal() must sort
 * the lists, because the lookup is a binary search. held_back_from() then tests the end of a
 * preview against the list that fits its last token.
 */
#include "vocabulary/blocked_starts.h"

#include <algorithm>

namespace qm::vocabulary {

void BlockedStarts::add(std::string_view entry) {
    const TokenizedText tokens = tokenize(entry);
    if (tokens.tokens.empty()) return;
    const Token& first = tokens.tokens.front();
    if (first.kind == Token::Kind::word) {
        words_.push_back(first.key);
        return;
    }
    // An entry that begins with neither a word nor a unit is not recorded.
    if (first.kind != Token::Kind::unit) return;
    std::string letters;
    for (const auto& token : tokens.tokens) {
        if (token.kind != Token::Kind::unit) break;
        letters += token.key;
    }
    units_.push_back(std::move(letters));
}

void BlockedStarts::seal() {
    for (auto* list : {&words_, &units_}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
}

bool BlockedStarts::starts_one(const std::vector<std::string>& sorted, const std::string& prefix) {
    // In a sorted list the strings sharing a prefix stand together, from the first one not less
    // than it, so one look is enough: "bat" in {"badly", "bath"} lands on "bath". A complete entry
    // matches too.
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    return at != sorted.end() && at->compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::size_t> BlockedStarts::held_back_from(const TokenizedText& text) const {
    if (text.tokens.empty()) return std::nullopt;
    const Token& last = text.tokens.back();
    if (last.kind == Token::Kind::word) {
        if (last.letters >= kMinLetters && starts_one(words_, last.key)) return last.begin;
        return std::nullopt;
    }
    if (last.kind != Token::Kind::unit || units_.empty()) return std::nullopt;
    // The trailing letters of a script without spaces: the longest tail that begins an entry.
    std::size_t first = text.tokens.size() - 1;
    // A blank gap beside such a letter has an empty key.
    while (first > 0 && text.tokens[first - 1].kind == Token::Kind::unit && text.gap_key(first).empty()) --first;
    for (std::size_t from = first; from < text.tokens.size(); ++from) {
        std::string tail;
        std::uint32_t letters = 0;
        for (std::size_t i = from; i < text.tokens.size(); ++i) {
            tail += text.tokens[i].key;
            letters += text.tokens[i].letters;
        }
        // Tails only get shorter from here. With five units of one letter each, those of 5, 4 and
        // 3 letters are tried.
        if (letters < kMinLetters) break;
        if (starts_one(units_, tail)) return text.tokens[from].begin;
    }
    return std::nullopt;
}

}  // namespace qm::vocabulary
