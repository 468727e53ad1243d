/*
 * Measures how repetitive a text is by compressing it in memory and dividing the sizes; a failed
 * compression gives 0, like empty text.
 */
#include "whisper/compression_ratio.h"

#include <vector>

#include <zlib.h>

namespace qm::whisper {

double compression_ratio(std::string_view text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    // `size` goes in as the buffer's capacity and comes back as the compressed length.
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK ||
        size == 0) {
        return 0;
    }
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

}  // namespace qm::whisper
