/*
 * Merges the bytes of a piece into token ids with a rank table built once by the constructor.
 * encode() links one symbol per byte, puts the ranked neighbour pairs in a heap with the lowest
 * rank on top, and after each merge offers the two pairs the new symbol forms. Outdated heap
 * entries are not removed but recognised when popped, by comparing the tokens they recorded.
 */
#include "whisper/bpe.h"

#include <queue>

namespace qm::whisper {

Bpe::Bpe(const std::array<int, 256>& byte_tokens, const std::vector<Merge>& merges)
    : _byte_tokens(byte_tokens) {
    _ranks.reserve(merges.size());
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const Merge& m = merges[rank];
        // A pair listed twice keeps its first (lowest) rank.
        _ranks.try_emplace(key(m.left, m.right), Ranked{static_cast<int>(rank), m.merged});
    }
}

const Bpe::Ranked* Bpe::find(int left, int right) const {
    const auto it = _ranks.find(key(left, right));
    return it == _ranks.end() ? nullptr : &it->second;
}

void Bpe::encode(std::string_view piece, std::vector<int>& out) const {
    if (piece.empty()) return;
    // The symbols as a linked list over positions; a merged symbol keeps its left position.
    struct Symbol {
        int token;
        int prev;
        int next;  // -1 at the ends
        bool alive;
    };
    const int n = static_cast<int>(piece.size());
    std::vector<Symbol> symbols(piece.size());
    for (int i = 0; i < n; ++i) {
        // The cast keeps bytes from 0x80 up from becoming negative indices where char is signed.
        symbols[i] = {_byte_tokens[static_cast<unsigned char>(piece[i])], i - 1, i + 1 < n ? i + 1 : -1,
                      true};
    }
    struct Candidate {
        int rank;
        int left;  // position of the pair's left symbol
        int left_token;
        int right_token;
        bool operator>(const Candidate& o) const {
            return rank != o.rank ? rank > o.rank : left > o.left;
        }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    auto offer = [&](int left) {
        if (left < 0) return;
        const int right = symbols[left].next;
        if (right < 0) return;
        if (const Ranked* r = find(symbols[left].token, symbols[right].token)) {
            heap.push({r->rank, left, symbols[left].token, symbols[right].token});
        }
    };
    for (int i = 0; i + 1 < n; ++i) offer(i);

    while (!heap.empty()) {
        const Candidate c = heap.top();
        heap.pop();
        Symbol& left = symbols[c.left];
        // Stale when either side has changed since the pair was offered.
        if (!left.alive || left.token != c.left_token || left.next < 0) continue;
        Symbol& right = symbols[left.next];
        if (right.token != c.right_token) continue;
        // The lookup cannot fail, since offer() pushed this pair only after finding it. In "aaa"
        // with a merge for (a, a), the pair at 0 merges first; the entry at 1 then finds its
        // symbol dead and is skipped.
        left.token = find(c.left_token, c.right_token)->merged;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = c.left;
        offer(left.prev);
        offer(c.left);
    }
    // Only right-hand symbols die, so position 0 is still the head of the list.
    for (int i = 0; i >= 0; i = symbols[i].next) out.push_back(symbols[i].token);
}

}  // namespace qm::whisper
