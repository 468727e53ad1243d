#include "vocabulary/caption_tokens.h"

namespace qm::vocabulary {
namespace {

constexpr char kStepSeparator = '\x1f';

bool is_apostrophe(char32_t c) { return c == 0x2019 || c == 0x2018 || c == 0x02BC || c == 0x0060; }

}  // namespace

std::string step_key(std::string_view gap, Token::Kind before, Token::Kind after, std::string_view key) {
    std::string step;
    bool blank = true;
    for (std::size_t at = 0; at < gap.size();) {
        const char32_t c = next_code_point(gap, at);
        if (char_kind(c) == CharKind::space) continue;
        blank = false;
        append_utf8(step, is_apostrophe(c) ? U'\'' : fold_case(c));
    }
    if (blank && before != Token::Kind::unit && after != Token::Kind::unit) step = " ";
    step += kStepSeparator;
    step += key;
    return step;
}

TokenizedText tokenize(std::string_view text) {
    TokenizedText out;
    out.text = text;
    Token* open = nullptr;  // the token that the next code point may extend
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = next_code_point(text, at);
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
        append_utf8(open->key, fold_case(c));
        ++open->letters;
    }
    out.steps.resize(out.tokens.size());
    for (std::size_t i = 1; i < out.tokens.size(); ++i) {
        const Token& before = out.tokens[i - 1];
        const Token& token = out.tokens[i];
        out.steps[i] = step_key(text.substr(before.end, token.begin - before.end), before.kind, token.kind,
                                token.key);
    }
    return out;
}

}  // namespace qm::vocabulary
