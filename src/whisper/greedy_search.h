#pragma once

#include "whisper/search.h"

namespace qm::whisper {

// The highest-scoring token at each position, after the rules, until <|endoftext|> or
// the token limit.
SearchResult greedy_search(DecoderRunner& runner, const SearchInput& input, const LogitsRules& rules);

}  // namespace qm::whisper
