#pragma once

#include <string_view>
#include <vector>

namespace qm::whisper {

// Splits text into the pieces byte-level BPE encodes one by one, as GPT-2's pattern does:
// the contractions 's 't 're 've 'm 'll 'd, then runs of letters, of numbers or of other
// characters (each with at most one leading space), then white space (a run before a word
// leaves its last character to that word). A hand-written scanner: linear in the input and
// without recursion, however long it is. Bytes that are not valid UTF-8 count as "other".
// The pieces are views into `text`, in order, and cover it exactly.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace qm::whisper
