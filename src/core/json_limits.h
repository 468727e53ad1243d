#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// Deepest nesting of arrays and objects accepted in JSON from outside (request bodies,
// recogniser messages). The JSON library copies, compares and writes values recursively, so
// a few hundred thousand brackets in one body would exhaust a thread's stack; nothing this
// program reads legitimately comes near this depth.
inline constexpr std::size_t kMaxJsonNesting = 200;

// True when `text` opens more than `limit` arrays or objects inside one another. Brackets
// inside strings do not count. Linear, no allocation; does not validate the JSON.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

}  // namespace qm
