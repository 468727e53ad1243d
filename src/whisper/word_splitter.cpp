#include "whisper/word_splitter.h"

#include <cstddef>

#include "core/utf8.h"
#include "whisper/unicode_classes.h"

namespace qm::whisper {
namespace {

struct Char {
    std::size_t offset;  // of its first byte
    CharClass cls;
    char32_t cp;         // U+FFFD for an invalid byte
};

std::vector<Char> scan(std::string_view text) {
    std::vector<Char> chars;
    chars.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const auto cp = decode_utf8(text, pos);
        chars.push_back({start, cp ? classify(*cp) : CharClass::other, cp.value_or(0xFFFD)});
    }
    return chars;
}

// Length in characters of a contraction starting at i (an apostrophe), or 0.
std::size_t contraction_at(const std::vector<Char>& c, std::size_t i) {
    if (c[i].cp != U'\'' || i + 1 >= c.size()) return 0;
    const char32_t a = c[i + 1].cp;
    if (a == U's' || a == U't' || a == U'm' || a == U'd') return 2;
    if (i + 2 < c.size()) {
        const char32_t b = c[i + 2].cp;
        if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) return 3;
    }
    return 0;
}

std::size_t run_end(const std::vector<Char>& c, std::size_t i, CharClass cls) {
    while (i < c.size() && c[i].cls == cls) ++i;
    return i;
}

// End (exclusive, in characters) of the piece that starts at i.
std::size_t piece_end(const std::vector<Char>& c, std::size_t i) {
    if (const std::size_t n = contraction_at(c, i)) return i + n;
    // One optional plain space before a run of letters, numbers or other characters.
    std::size_t body = i;
    if (c[i].cp == U' ' && i + 1 < c.size() && c[i + 1].cls != CharClass::space) body = i + 1;
    if (c[body].cls != CharClass::space) return run_end(c, body, c[body].cls);
    // White space: a run that reaches the end is one piece; before anything else, the run's
    // last character stays for the next piece unless it is the only one.
    const std::size_t end = run_end(c, i, CharClass::space);
    if (end == c.size() || end - i == 1) return end;
    return end - 1;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
    const std::vector<Char> chars = scan(text);
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < chars.size()) {
        const std::size_t end = piece_end(chars, i);
        const std::size_t from = chars[i].offset;
        const std::size_t to = end < chars.size() ? chars[end].offset : text.size();
        pieces.push_back(text.substr(from, to - from));
        i = end;
    }
    return pieces;
}

}  // namespace qm::whisper
