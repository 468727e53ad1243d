#pragma once

#include "vocabulary/caption_tokens.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::vocabulary {

// The beginnings of the blocked words and phrases, so that a preview can hold back a last
// word that may still grow into one: the first word of each entry, or for a script without
// spaces its leading letters.
class BlockedStarts {
public:
    static constexpr std::uint32_t kMinLetters = 3;

    void add(std::string_view entry);
    void seal();  // sorts; call once all entries are added
    bool empty() const { return words_.empty() && units_.empty(); }

    // Where a preview's tail that may be the start of a blocked word begins (bytes of
    // `text`), or nothing.
    std::optional<std::size_t> held_back_from(const TokenizedText& text) const;

private:
    static bool starts_one(const std::vector<std::string>& sorted, const std::string& prefix);

    std::vector<std::string> words_;  // first words of entries that begin with a word
    std::vector<std::string> units_;  // leading letters of entries in a script without spaces
};

}  // namespace qm::vocabulary
