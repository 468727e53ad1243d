/*
 * Applies the vocabulary rules to a caption as a chain of steps over its tokens. The constructor
 * fills the matchers once, and apply() runs replacement, filter and, for previews, the hold-back.
 * A step returns a new text, or nothing when it changed nothing, and only a new text is tokenized
 * again. Matches are ranges of tokens, which the steps turn into byte ranges of the text they were
 * given.
 */
#include "vocabulary/caption_rules.h"

#include "core/transcription_result.h"
#include "vocabulary/edited_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm::vocabulary {
namespace {

// Token indexes, both ends included.
struct TokenRange {
    std::size_t first = 0;
    std::size_t last = 0;
};

// A word that the recogniser sent masked ("****", or "f***"): a run of '*' with the letters
// written against it, no more letters than asterisks (so "2*3" is no masked word).
std::vector<TokenRange> masked_by_recogniser(const TokenizedText& text) {
    std::vector<TokenRange> ranges;
    const auto& tokens = text.tokens;
    // Two tokens join only when no byte lies between them and at least one is a word.
    const auto touching_word = [&](std::size_t left, std::size_t right) {
        return tokens[left].end == tokens[right].begin &&
               (tokens[left].kind == Token::Kind::word || tokens[right].kind == Token::Kind::word);
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind != Token::Kind::star) continue;
        TokenRange range{i, i};
        // The range grows from the asterisks in both directions, stopping at a gap or at a unit, a
        // letter of a script without spaces.
        while (range.first > 0 && tokens[range.first - 1].kind != Token::Kind::unit &&
               touching_word(range.first - 1, range.first)) {
            --range.first;
        }
        while (range.last + 1 < tokens.size() && tokens[range.last + 1].kind != Token::Kind::unit &&
               touching_word(range.last, range.last + 1)) {
            ++range.last;
        }
        std::uint32_t stars = 0, letters = 0;
        for (std::size_t t = range.first; t <= range.last; ++t) {
            (tokens[t].kind == Token::Kind::star ? stars : letters) += tokens[t].letters;
        }
        if (stars >= letters) ranges.push_back(range);
        // Continues after the range, so asterisks already taken into it do not start a second one.
        i = range.last;
    }
    return ranges;
}

// Both lists in text order, overlapping ranges joined.
std::vector<TokenRange> merged(std::vector<TokenRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const TokenRange& a, const TokenRange& b) { return a.first < b.first; });
    std::vector<TokenRange> out;
    for (const auto& range : ranges) {
        // Sorting by start makes it enough to compare with the last range kept. As the ends are
        // included, 0-2 and 2-4 become 0-4, while 0-1 and 2-3 stay apart.
        if (!out.empty() && range.first <= out.back().last) {
            out.back().last = std::max(out.back().last, range.last);
        } else {
            out.push_back(range);
        }
    }
    return out;
}

}  // namespace

CaptionRules::CaptionRules(VocabularySettings settings) : settings_(std::move(settings)) {
    for (std::size_t i = 0; i < settings_.replacements.size(); ++i) {
        // The index is stored with the phrase and comes back as a match's payload, by which
        // replace() finds the new text. The order of settings_.replacements must therefore not
        // change afterwards.
        replacements_.add(settings_.replacements[i].find, i);
    }
    filtering_ = settings_.filter != FilterMode::off;
    if (filtering_) {
        for (std::size_t i = 0; i < settings_.blocked.size(); ++i) {
            blocked_.add(settings_.blocked[i], i);
            starts_.add(settings_.blocked[i]);
        }
        // All entries are in by now; the hold-back relies on the sorted lists.
        starts_.seal();
    }
    // "remove" drops the words that the recogniser masked even without a list of our own.
    changes_nothing_ = replacements_.empty() &&
                       (!filtering_ || (blocked_.empty() && settings_.filter != FilterMode::remove));
}

std::optional<std::string> CaptionRules::apply(std::string_view text, bool preview) const {
    if (changes_nothing_) return std::nullopt;
    // Each step reads the text the step before left; a text is cut into tokens once.
    std::optional<std::string> out;
    TokenizedText tokens = tokenize(text);
    // Keeps the newest text together with its tokens. When a step changed nothing, the next one
    // reuses the tokens at hand.
    const auto take = [&](std::optional<std::string> changed) {
        if (!changed) return;
        out = std::move(changed);
        tokens = tokenize(*out);
    };
    take(replace(tokens));
    if (filtering_) {
        take(filter(tokens));
        if (preview && !starts_.empty()) take(hold_back(tokens));
    }
    // A caption that no step touched is reported as unchanged without being trimmed.
    if (!out) return std::nullopt;
    std::string shown = trim(*out);
    // The edits may cancel out, and then the caller is told that nothing changed. An empty result
    // is different: it is returned, and means that nothing is left to show.
    if (shown == text) return std::nullopt;
    return shown;
}

std::optional<std::string> CaptionRules::replace(const TokenizedText& tokens) const {
    if (replacements_.empty()) return std::nullopt;
    const auto matches = replacements_.find_all(tokens);
    if (matches.empty()) return std::nullopt;
    EditedText edited(tokens.text);
    for (const auto& match : matches) {
        // The offsets belong to the text before any edit, so they need no shifting when an earlier
        // replacement changes the length.
        edited.replace(tokens.tokens[match.first].begin, tokens.tokens[match.last].end,
                       settings_.replacements[match.payload].replace);
    }
    if (!edited.changed()) return std::nullopt;
    return edited.finish();
}

std::optional<std::string> CaptionRules::filter(const TokenizedText& tokens) const {
    std::vector<TokenRange> ranges;
    for (const auto& match : blocked_.find_all(tokens)) ranges.push_back({match.first, match.last});
    const bool remove = settings_.filter == FilterMode::remove;
    if (remove) {
        // Only "remove" looks for words the recogniser masked; when masking, they already look as
        // they should.
        for (const auto& range : masked_by_recogniser(tokens)) ranges.push_back(range);
    }
    if (ranges.empty()) return std::nullopt;
    EditedText edited(tokens.text);
    // A blocked phrase may overlap another or a masked word. Joining the ranges first keeps any
    // stretch of text from being edited twice.
    for (const auto& range : merged(std::move(ranges))) {
        const auto begin = tokens.tokens[range.first].begin;
        const auto end = tokens.tokens[range.last].end;
        if (remove) edited.drop(begin, end);
        else edited.mask(begin, end);
    }
    if (!edited.changed()) return std::nullopt;
    return edited.finish();
}

std::optional<std::string> CaptionRules::hold_back(const TokenizedText& tokens) const {
    const auto from = starts_.held_back_from(tokens);
    if (!from) return std::nullopt;
    // Everything from that byte on is cut. With "badger" blocked, the preview "you bad" is cut at
    // byte 4 to "you ", and apply() trims the blank. A cut at 0 leaves an empty caption.
    return std::string(tokens.text.substr(0, *from));
}

}  // namespace qm::vocabulary
