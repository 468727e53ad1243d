#pragma once

namespace qm::whisper {

// The classes the byte-level tokenizer splits words by: Unicode letters (L*), numbers (N*),
// white space (the White_Space property) and everything else.
enum class CharClass { letter, number, space, other };

CharClass classify(char32_t cp);

}  // namespace qm::whisper
