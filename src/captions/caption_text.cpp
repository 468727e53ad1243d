#include "captions/caption_text.h"

#include <cstdint>
#include <cstdlib>

namespace qm::captions {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point at `pos` and its length in bytes; an invalid sequence gives U+FFFD over
// one byte, so decoding always moves on.
struct Decoded {
    char32_t cp;
    std::size_t length;
    bool valid;
};

Decoded decode(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, cp = lead & 0x1F, min = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, cp = lead & 0x0F, min = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, cp = lead & 0x07, min = 0x10000;
    else return {0xFFFD, 1, false};
    if (pos + length > s.size()) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1, false};
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
    return {cp, length, true};
}

// White space and control characters, the line and paragraph separators included.
bool breaks_text(char32_t cp) {
    return cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

struct Token {
    std::string text;
    std::size_t chars;
    bool space_before;  // false for the second and later pieces of a word cut to fit a line
};

// The tokens of a text with running sums, so that the width of any run of them is one
// subtraction.
struct Tokens {
    std::vector<Token> list;
    std::vector<std::size_t> chars_before;   // characters of tokens [0, i)
    std::vector<std::size_t> spaces_before;  // tokens in [0, i) with a space before them

    std::size_t size() const { return list.size(); }
    const Token& operator[](std::size_t i) const { return list[i]; }
};

std::vector<Token> token_list(std::string_view cleaned) {
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (pos < cleaned.size()) {
        std::size_t end = cleaned.find(' ', pos);
        if (end == std::string_view::npos) end = cleaned.size();
        std::string_view word = cleaned.substr(pos, end - pos);
        bool first_piece = true;
        while (!word.empty()) {
            // Cut at a code point boundary after at most kMaxLineChars characters.
            std::size_t bytes = 0;
            std::size_t chars = 0;
            while (bytes < word.size() && chars < kMaxLineChars) {
                bytes += decode(word, bytes).length;
                ++chars;
            }
            tokens.push_back({std::string(word.substr(0, bytes)), chars, first_piece});
            word.remove_prefix(bytes);
            first_piece = false;
        }
        pos = end + 1;
    }
    return tokens;
}

Tokens tokenize(std::string_view cleaned) {
    Tokens t;
    t.list = token_list(cleaned);
    t.chars_before.assign(t.list.size() + 1, 0);
    t.spaces_before.assign(t.list.size() + 1, 0);
    for (std::size_t i = 0; i < t.list.size(); ++i) {
        t.chars_before[i + 1] = t.chars_before[i] + t.list[i].chars;
        t.spaces_before[i + 1] = t.spaces_before[i] + (t.list[i].space_before ? 1 : 0);
    }
    return t;
}

// Characters of tokens [a, b) set on one line: the spaces before all but the first.
std::size_t span_chars(const Tokens& t, std::size_t a, std::size_t b) {
    if (b <= a) return 0;
    return t.chars_before[b] - t.chars_before[a] + t.spaces_before[b] - t.spaces_before[a + 1];
}

std::string join(const Tokens& t, std::size_t a, std::size_t b) {
    std::string line;
    for (std::size_t i = a; i < b; ++i) {
        if (i > a && t[i].space_before) line += ' ';
        line += t[i].text;
    }
    return line;
}

// Line breaks of tokens [a, b) when each line takes as many tokens as fit.
std::vector<std::size_t> greedy_breaks(const Tokens& t, std::size_t a, std::size_t b) {
    std::vector<std::size_t> starts;
    std::size_t line_start = a;
    for (std::size_t i = a; i < b; ++i) {
        if (i > line_start && span_chars(t, line_start, i + 1) > kMaxLineChars) {
            starts.push_back(line_start);
            line_start = i;
        }
    }
    if (line_start < b) starts.push_back(line_start);
    return starts;
}

bool fits_one_cue(const Tokens& t, std::size_t a, std::size_t b) {
    return greedy_breaks(t, a, b).size() <= kMaxCueLines;
}

// The lines of one cue: one line when it fits, else two of as even a length as possible.
std::vector<std::string> layout(const Tokens& t, std::size_t a, std::size_t b) {
    if (span_chars(t, a, b) <= kMaxLineChars) return {join(t, a, b)};
    std::size_t best = a + 1;
    std::size_t best_gap = SIZE_MAX;
    for (std::size_t k = a + 1; k < b; ++k) {
        const std::size_t first = span_chars(t, a, k);
        const std::size_t second = span_chars(t, k, b);
        if (first > kMaxLineChars || second > kMaxLineChars) continue;
        const std::size_t gap = first > second ? first - second : second - first;
        if (gap < best_gap) best_gap = gap, best = k;
    }
    return {join(t, a, best), join(t, best, b)};
}

// "-->" shortened until none is left: a run of hyphens before ">" keeps one of them
// ("--->" becomes "->"). One pass, so a text of many arrows costs no more than its length.
std::string without_cue_arrows(const std::string& text) {
    if (text.find("-->") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t hyphens = 0;
    for (const char c : text) {
        if (c == '-') {
            ++hyphens;
            continue;
        }
        out.append(c == '>' && hyphens > 1 ? 1 : hyphens, '-');
        hyphens = 0;
        out += c;
    }
    out.append(hyphens, '-');
    return out;
}

// Texts are split in parts of about this many characters, each into cues of its own: the
// even sharing of a part's cues costs the square of the part, so a final of any length
// costs in proportion to its length. A final this long is about three minutes of speech.
constexpr std::size_t kPartChars = 2048;

}  // namespace

std::string clean_caption_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode(text, pos);
        if (breaks_text(d.cp)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            if (d.valid) out.append(text.substr(pos, d.length));
            else out.append(kReplacement);
        }
        pos += d.length;
    }
    return without_cue_arrows(out);
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < utf8.size(); pos += decode(utf8, pos).length) ++n;
    return n;
}

std::vector<std::vector<std::string>> split_into_cues(std::string_view cleaned) {
    const Tokens t = tokenize(cleaned);
    std::vector<std::vector<std::string>> cues;
    std::size_t a = 0;
    while (a < t.size()) {
        // The part that starts at `a`: tokens up to about kPartChars characters.
        std::size_t part_end = a;
        for (std::size_t chars = 0; part_end < t.size() && chars < kPartChars; ++part_end)
            chars += t[part_end].chars + 1;
        // Share what is left of the part evenly over the cues it needs at least, so that a
        // long text does not end in a cue of one short word.
        const std::size_t lines_left = greedy_breaks(t, a, part_end).size();
        const std::size_t cues_left = (lines_left + kMaxCueLines - 1) / kMaxCueLines;
        const std::size_t target = span_chars(t, a, part_end) / cues_left;
        std::size_t b = a + 1;
        while (b < part_end && fits_one_cue(t, a, b + 1) &&
               (cues_left == 1 || span_chars(t, a, b) + (t[b].chars + 1) / 2 <= target)) {
            ++b;
        }
        cues.push_back(layout(t, a, b));
        a = b;
    }
    return cues;
}

}  // namespace qm::captions
