/*
 * Cuts captions and phrases into case-folded tokens and turns the gap between two tokens into a
 * comparable key. tokenize() walks the text once and records byte ranges, from which gaps are
 * later read back; its result only views the text, whose bytes must outlive it. Both sides of a
 * comparison need the same folding, or equal wording would get different keys.
 */
#include "vocabulary/caption_tokens.h"

#include "core/utf8.h"

namespace qm::vocabulary {
namespace {

bool is_apostrophe(char32_t c) { return c == 0x2019 || c == 0x2018 || c == 0x02BC || c == 0x0060; }

}  // namespace

std::string gap_key(std::string_view gap, Token::Kind before, Token::Kind after) {
    std::string key;
    for (std::size_t at = 0; at < gap.size();) {
        const char32_t c = next_code_point(gap, at);
        // Dropped wherever it stands, so ", " and "," both give the key ",".
        if (char_kind(c) == CharKind::space) continue;
        append_utf8(key, is_apostrophe(c) ? U'\'' : fold_case(c));
    }
    // An empty gap counts as a space here too: "f***" is a word and a star run, and compares like
    // "f ***".
    if (key.empty() && before != Token::Kind::unit && after != Token::Kind::unit) key.push_back(' ');
    return key;
}

std::string TokenizedText::gap_key(std::size_t index) const {
    return vocabulary::gap_key(gap(index), tokens[index - 1].kind, tokens[index].kind);
}

TokenizedText tokenize(std::string_view text) {
    TokenizedText out;
    out.text = text;
    out.tokens.reserve(text.size() / 4 + 1);
    // Points into out.tokens, so it is set anew after each push_back, which may move the tokens.
    Token* open = nullptr;  // the token that the next code point may extend
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        // ASCII first: most captions are mostly ASCII.
        const char32_t c = byte < 0x80 ? (++at, byte) : next_code_point(text, at);
        const CharKind kind = char_kind(c);
        const auto begin_token = [&](Token::Kind token_kind) {
            out.tokens.push_back(Token{token_kind, start, at, {}, 0});
            open = &out.tokens.back();
        };
        switch (kind) {
            case CharKind::space:
            case CharKind::other:
                open = nullptr;
                continue;
            case CharKind::mark:
                // A mark joins an open word or unit; otherwise it starts a word whose letters stay
                // 0.
                if (!open || open->kind == Token::Kind::star) begin_token(Token::Kind::word);
                open->end = at;
                append_utf8(open->key, fold_case(c));
                continue;
            case CharKind::word:
                if (!open || open->kind != Token::Kind::word) begin_token(Token::Kind::word);
                break;
            case CharKind::unit:
                begin_token(Token::Kind::unit);
                break;
            case CharKind::star:
                if (!open || open->kind != Token::Kind::star) begin_token(Token::Kind::star);
                break;
        }
        open->end = at;
        if (c < 0x80) open->key += static_cast<char>(fold_case(c));
        else append_utf8(open->key, fold_case(c));
        ++open->letters;
    }
    return out;
}

}  // namespace qm::vocabulary
