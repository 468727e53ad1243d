#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::whisper {

// Byte-pair encoding over token ids: a piece starts as one token per byte, then the
// adjacent pair of lowest rank is merged, leftmost first, until no ranked pair remains.
// A heap of candidate pairs keeps it O(n log n), so a piece of a million bytes is fine.
class Bpe {
public:
    struct Merge {
        int left;
        int right;
        int merged;
    };

    // byte_tokens[b] is the id of the token of the single byte b; merges in rank order.
    Bpe(const std::array<int, 256>& byte_tokens, const std::vector<Merge>& merges);

    // Appends the ids of `piece` (raw bytes) to `out`.
    void encode(std::string_view piece, std::vector<int>& out) const;

private:
    struct Ranked {
        int rank;
        int merged;
    };
    static std::uint64_t key(int left, int right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }
    const Ranked* find(int left, int right) const;

    std::array<int, 256> _byte_tokens;
    std::unordered_map<std::uint64_t, Ranked> _ranks;
};

}  // namespace qm::whisper
