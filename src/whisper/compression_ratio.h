#pragma once

#include <string_view>

namespace qm::whisper {

// Bytes of `text` over the bytes zlib (default level) compresses them to: repeated
// phrases, the usual failure of a decoder stuck in a loop, compress well. 0 for no text.
double compression_ratio(std::string_view text);

}  // namespace qm::whisper
