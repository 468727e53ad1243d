#include "whisper/byte_level.h"

#include "core/utf8.h"

namespace qm::whisper {

ByteLevel::ByteLevel() {
    // Printable Latin-1 bytes stand for themselves; the others (controls, space, the
    // soft hyphen) take the code points from U+0100 on, in byte order.
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        _chars[b] = printable ? static_cast<char32_t>(b) : next++;
        _bytes[_chars[b]] = static_cast<short>(b + 1);
    }
}

std::optional<unsigned char> ByteLevel::to_byte(char32_t cp) const {
    if (cp >= _bytes.size() || _bytes[cp] == 0) return std::nullopt;
    return static_cast<unsigned char>(_bytes[cp] - 1);
}

std::optional<std::string> ByteLevel::to_bytes(std::string_view spelled) const {
    std::string out;
    out.reserve(spelled.size());
    std::size_t pos = 0;
    while (pos < spelled.size()) {
        const auto cp = decode_utf8(spelled, pos);
        if (!cp) return std::nullopt;
        const auto byte = to_byte(*cp);
        if (!byte) return std::nullopt;
        out.push_back(static_cast<char>(*byte));
    }
    return out;
}

}  // namespace qm::whisper
