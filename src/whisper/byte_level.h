#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm::whisper {

// GPT-2's reversible mapping of the 256 byte values onto printable code points, in which
// vocab.json and merges.txt spell their tokens.
class ByteLevel {
public:
    ByteLevel();

    char32_t to_char(unsigned char byte) const { return _chars[byte]; }
    std::optional<unsigned char> to_byte(char32_t cp) const;

    // A token as the files spell it (UTF-8 of mapped code points) → its raw bytes; nullopt
    // when a code point is outside the mapping.
    std::optional<std::string> to_bytes(std::string_view spelled) const;

private:
    std::array<char32_t, 256> _chars{};
    // Code point → byte + 1 (0: not a mapped code point); every mapped one is below U+0144.
    std::array<short, 0x144> _bytes{};
};

}  // namespace qm::whisper
